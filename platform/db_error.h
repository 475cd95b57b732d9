#pragma once
// Errors of the in-memory table and of value conversion.
#include <stdexcept>
#include <string>

namespace platform {

// A table operation that is not allowed in the table's current state, or that
// names something the table does not have. The table is left as it was.
class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A value that cannot be turned into the type asked for (a text that is not a
// number, a number out of a field's range). Nothing is assigned.
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
