/*
 * Builds the whole cube text in memory: a head with the titles, grid and atoms, then a body of
 * values that text_by_parts fills by ranges of rows. Lengths are divided by cube_bohr on the way,
 * while the grid values pass through unscaled.
 */
#include "io/cube.hpp"

#include <charconv>
#include <cstdio>

#include "core/elements.hpp"
#include "core/text.hpp"

namespace tb {

namespace {

// Each break character is replaced separately, so CR LF leaves two blanks and a title cannot add a
// line to the head.
void append_line(std::string& out, std::string_view text) {
  for (char c : text) out += c == '\n' || c == '\r' ? ' ' : c;
  out += '\n';
}

void append_formatted(std::string& out, const char* format, int count, const double (&v)[4],
                      int values) {
  char line[128];
  int len = std::snprintf(line, sizeof line, "%5d", count);
  for (int k = 0; k < values; ++k)
    // + 0.0: a negative zero is written as 0.
    len +=
        std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len), format, v[k] + 0.0);
  out.append(line, static_cast<std::size_t>(len));
  out += '\n';
}

// "%13.5E" as printf writes it.
void append_value(std::string& out, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::scientific, 5);
  const auto len = static_cast<std::size_t>(r.ptr - buf);
  for (std::size_t k = 0; k < len; ++k)
    if (buf[k] == 'e') buf[k] = 'E';
  // Finite values take 11 to 13 characters: 1.5 becomes 1.50000E+00 and gets two blanks, while
  // -1.5e-100 fills all 13 columns.
  if (len < 13) out.append(13 - len, ' ');
  out.append(buf, len);
}

}  // namespace

std::string cube_text(const common_var& s, const point_grid& g, const double* values,
                      std::string_view title, std::string_view comment, thread_pool* pool) {
  std::string head;
  append_line(head, title);
  append_line(head, comment);
  const double step = g.spacing / cube_bohr;
  append_formatted(head, "%12.6f", s.at_count,
                   {g.origin[0] / cube_bohr, g.origin[1] / cube_bohr, g.origin[2] / cube_bohr, 0},
                   3);
  append_formatted(head, "%12.6f", g.points[0], {step, 0.0, 0.0, 0}, 3);
  append_formatted(head, "%12.6f", g.points[1], {0.0, step, 0.0, 0}, 3);
  append_formatted(head, "%12.6f", g.points[2], {0.0, 0.0, step, 0}, 3);
  for (int a = 1; a <= s.at_count; ++a) {
    const int z = element_of(s.at_type(a)).atomic_number;
    append_formatted(
        head, "%12.6f", z,
        {static_cast<double>(z), s.x(a) / cube_bohr, s.y(a) / cube_bohr, s.z(a) / cube_bohr}, 4);
  }
  const int nz = g.points[2];
  const int rows = g.points[0] * g.points[1];
  std::string body = text_by_parts(pool, rows, 64, [&](std::string& out, int begin, int end) {
    // Room for 13 columns per value plus at most one line break.
    out.reserve(static_cast<std::size_t>(end - begin) * static_cast<std::size_t>(nz) * 14);
    for (int r = begin; r < end; ++r) {
      // A row is one (i, j) pair, r = i * points[1] + j, and k runs fastest, so its values start
      // at r * nz.
      const double* v = values + static_cast<std::size_t>(r) * static_cast<std::size_t>(nz);
      for (int k = 0; k < nz; ++k) {
        append_value(out, v[k]);
        // nz = 8 gives lines of six and two values; the second test ends the row, so the next one
        // starts on a new line.
        if (k % 6 == 5 || k == nz - 1) out += '\n';
      }
    }
  });
  return head + body;
}

}  // namespace tb
