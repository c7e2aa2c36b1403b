// Pieces of the representation strings. A repr must read the same whatever
// locale the host program has set, so numbers never go through printf.
#pragma once

#include <charconv>
#include <string>

namespace tulvo::python {

// The text of C's "%f" for a 32-bit float (widened to double, six digits
// after the point), always with a '.' as the decimal separator.
inline std::string repr_fixed6(float value) {
  char buf[400];  // the widest double in fixed notation is 309 digits plus six
  auto result = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                              std::chars_format::fixed, 6);
  return std::string(buf, result.ptr);
}

}  // namespace tulvo::python
