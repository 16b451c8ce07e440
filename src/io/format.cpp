#include "io/format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tb {

namespace {

std::string right(const std::string& s, int w) {
  if (static_cast<int>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

}  // namespace

std::string fortran_f(double v, int w, int d) {
  if (std::isnan(v)) return right("NaN", w);
  if (std::isinf(v)) {
    const bool neg = v < 0;
    if (w >= (neg ? 9 : 8)) return right(neg ? "-Infinity" : "Infinity", w);
    return right(neg ? "-Inf" : "Inf", w);
  }
  // printf rounds the exact binary value correctly, as the Fortran runtime does.
  char buf[400];  // the largest double has 309 integer digits
  std::snprintf(buf, sizeof buf, "%.*f", d < 0 ? 0 : (d > 60 ? 60 : d), v);
  const char* t = buf;
  std::string s;
  // The zero before the point is optional when the field has no room for it.
  if (static_cast<int>(std::strlen(t)) == w + 1) {
    if (t[0] == '0' && t[1] == '.') {
      s = t + 1;
    } else if (t[0] == '-' && t[1] == '0' && t[2] == '.') {
      s = std::string("-") + (t + 2);
    }
  }
  if (s.empty()) s = t;
  return right(s, w);
}

std::string free_real(double v) {
  char out[128];
  if (!std::isfinite(v)) {
    std::snprintf(out, sizeof out, " %25s",
                  std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity"));
    return out;
  }
  // printf writes at least two exponent digits; Fortran writes three.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16E", v);
  char* e = std::strchr(buf, 'E');
  const int ex = std::atoi(e + 1);
  *e = '\0';
  char num[96];
  std::snprintf(num, sizeof num, "%sE%c%03d", buf, ex < 0 ? '-' : '+', ex < 0 ? -ex : ex);
  std::snprintf(out, sizeof out, " %25s", num);
  return out;
}

}  // namespace tb
