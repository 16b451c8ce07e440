/*
 * Both functions check the precision first, format into a stack buffer and then append, so a
 * refused precision leaves the caller's string unchanged.
 */
#include "core/text.hpp"

#include <charconv>
#include <stdexcept>

namespace tb {

namespace {

// The longest text: "%.60f" of -DBL_MAX, 309 digits, a sign, a point and 60
// decimals.
constexpr int max_precision = 60;
// That is 371 characters. The result's error code is not tested below, so the buffer must hold the
// longest text.
constexpr int buffer_size = 1 + 309 + 1 + max_precision;

void check_precision(int precision) {
  if (precision < 0 || precision > max_precision)
    throw std::invalid_argument("number format: precision " + std::to_string(precision) +
                                " is outside 0 to 60");
}

}  // namespace

void append_general(std::string& out, double v, int precision) {
  check_precision(precision);
  char buf[buffer_size];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  out.append(buf, r.ptr);
}

void append_fixed(std::string& out, double v, int width, int precision) {
  check_precision(precision);
  char buf[buffer_size];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  const int length = static_cast<int>(r.ptr - buf);
  // A text longer than width is kept whole; 3.14159 with width 8 and precision 2 gets four blanks
  // before "3.14".
  if (length < width) out.append(static_cast<std::size_t>(width - length), ' ');
  out.append(buf, r.ptr);
}

}  // namespace tb
