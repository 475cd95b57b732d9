#pragma once
// Published algorithms, from OpenSSL's libcrypto.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string Sha1(std::string_view Data);  // 20 raw digest bytes
std::string Md5(std::string_view Data);   // 16 raw digest bytes
// RFC 4648 standard alphabet, padded, no line breaks.
std::string Base64Encode(std::string_view Data);
// Accepts padded standard Base64 (surrounding white space ignored); nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view Text);
// Cryptographically random bytes.
std::string RandomBytes(std::size_t Count);

}  // namespace platform
