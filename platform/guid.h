#pragma once
#include <string>

namespace platform {

// A random (version 4) UUID as 32 upper-case hexadecimal digits in the standard
// field order, without braces or hyphens. Drawn from a cryptographic generator.
std::string NewGuid();

}  // namespace platform
