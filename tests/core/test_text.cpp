// Numbers written by to_chars against printf's own text of the same format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace {

// A negative b marks a format with one star, which takes a alone; otherwise a is the width and b
// the precision. The arguments must match the stars. The longest text here, -DBL_MAX with 60
// decimals, has 371 characters and fits the buffer.
std::string printf_text(const char* fmt, int a, int b, double v) {
  char buf[512];
  if (b < 0)
    std::snprintf(buf, sizeof buf, fmt, a, v);
  else
    std::snprintf(buf, sizeof buf, fmt, a, b, v);
  return buf;
}

std::vector<double> values() {
  const double inf = std::numeric_limits<double>::infinity();
  // Several values sit at rounding edges: -4.99999999e-9 with eight decimals becomes -0.00000000
  // and must keep its sign.
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           0.5,
                           1e-5,
                           -4.99999999e-9,
                           5e-9,
                           0.123456785,
                           99999.99995,
                           1e21,
                           1e22,
                           123456789012345678.0,
                           1e300,
                           -1e308,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           inf,
                           -inf,
                           std::nan(""),
                           -std::nan("")};
  // Random bit patterns cover every exponent; random values of the sizes the
  // files hold cover the roundings.
  std::mt19937_64 g(20261218);
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t bits = g();
    double d;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules; NaNs and
    // infinities may turn up too.
    std::memcpy(&d, &bits, sizeof d);
    v.push_back(d);
    // The shift leaves 53 bits, which a double holds exactly, and ldexp scales them into [0, 2).
    // The power runs from 1e-4 to 1e4; even k gives negative values.
    v.push_back(std::ldexp(static_cast<double>(g() >> 11), -52) * std::pow(10.0, k % 9 - 4) *
                (k % 2 ? 1.0 : -1.0));
  }
  return v;
}

TEST(Text, GeneralAndFixedGivePrintfsCharacters) {
  struct format {
    int width, precision;
  };
  const std::vector<int> general = {17, 6, 1, 0, 60};
  // Width is a minimum: {12, 4} pads 1.0 with six spaces, while longer numbers are not cut.
  const std::vector<format> fixed = {{12, 4}, {18, 10}, {12, 8}, {0, 3}, {1, 0}, {0, 60}};
  for (double v : values()) {
    for (int p : general) {
      // The leading x shows that the text is appended and earlier content kept.
      std::string out = "x";
      tb::append_general(out, v, p);
      ASSERT_EQ(out, std::string("x").append(printf_text("%.*g", p, -1, v))) << "precision " << p;
    }
    for (const format& f : fixed) {
      std::string out = "x";
      tb::append_fixed(out, v, f.width, f.precision);
      // Comparing text, not numbers, lets NaN and the sign of zero be checked.
      ASSERT_EQ(out, std::string("x").append(printf_text("%*.*f", f.width, f.precision, v)))
          << "width " << f.width << " precision " << f.precision;
    }
  }
}

TEST(Text, RefusesAPrecisionOutsideItsBuffer) {
  std::string out;
  // One above the 60 that the previous test accepts.
  EXPECT_THROW(tb::append_general(out, 1.0, 61), std::invalid_argument);
  EXPECT_THROW(tb::append_fixed(out, 1.0, 12, -1), std::invalid_argument);
  // Both calls must throw before they append anything.
  EXPECT_TRUE(out.empty());
}

}  // namespace
