#include "io/input.hpp"

#include <vector>

#include "io/errors.hpp"
#include "io/records.hpp"

namespace tb {

namespace {

constexpr const char* kWarnHead = "WARNING: Inadmissible chemical element: ";
constexpr const char* kWrongCount = "ERROR: Wrong number of atoms in file input.xyz";

int element_of(char c) {
  switch (c) {
    case 'H':
      return el_h;
    case 'C':
      return el_c;
    case 'N':
      return el_n;
    case 'O':
      return el_o;
    default:
      return 0;
  }
}

std::string count_line(int n) { return " Number of atoms is: " + i11(n); }

void read_head(record_file& f, std::string& title, std::int32_t& declared) {
  std::vector<item> v;
  if (!f.read(1, v))
    throw run_error(exit_input_file, "end of file in " + f.name() + " before the atom count");
  declared = to_integer(f, v[0], "atom count");
  if (!f.read(1, v))
    throw run_error(exit_input_file, "end of file in " + f.name() + " before the title");
  if (v[0].present) {
    title = v[0].text.substr(0, 50);
    title.resize(50, ' ');
  }
}

struct atom_record {
  char symbol = ' ';
  double x = 0, y = 0, z = 0;
};

// One atom record: symbol, x, y, z. False at the end of the file.
bool read_atom(record_file& f, atom_record& a) {
  std::vector<item> v;
  if (!f.read(4, v)) return false;
  if (!v[0].present || v[0].text.empty())
    throw run_error(exit_input_file, f.name() + " line " + std::to_string(v[0].line) +
                                         ": an atom record has no element symbol");
  a.symbol = v[0].text[0];
  a.x = to_real(f, v[1], "x coordinate");
  a.y = to_real(f, v[2], "y coordinate");
  a.z = to_real(f, v[3], "z coordinate");
  return true;
}

void count_element(common_var& s, int e) {
  switch (e) {
    case el_h:
      ++s.h_count;
      break;
    case el_c:
      ++s.c_count;
      break;
    case el_n:
      ++s.n_count;
      break;
    case el_o:
      ++s.o_count;
      break;
    default:
      break;
  }
}

}  // namespace

bool read_coord(state& s, console& con, const std::string& path) {
  s.perx(1) = 25.05758, s.perx(2) = 0, s.perx(3) = 0;
  s.pery(1) = 0, s.pery(2) = 39.0609, s.pery(3) = 0;
  s.perz(1) = 0, s.perz(2) = 0, s.perz(3) = 1000000;
  s.h_count = s.c_count = s.n_count = s.o_count = 0;

  std::int32_t declared = 0;
  atom_record a;
  {
    record_file f(path);
    read_head(f, s.sssss, declared);
    int lines = 1;
    bool seen_admissible = false;
    while (read_atom(f, a)) {
      const int e = element_of(a.symbol);
      if (e != 0) {
        count_element(s, e);
        seen_admissible = true;
        ++lines;
      } else if (!seen_admissible) {
        con.line(std::string(kWarnHead) + a.symbol + " in input.xyz");
        con.line(" You Can use only follow elements: H, C, N, O");
        con.wait();
      } else {
        ++lines;
      }
    }
    s.at_count = s.h_count + s.c_count + s.n_count + s.o_count;
    if (s.at_count != declared) {
      con.line(kWrongCount);
      con.line(count_line(s.at_count));
      con.wait();
      return false;
    }
    if (s.at_count != lines - 1) {
      con.line(kWrongCount);
      con.wait();
      return false;
    }
  }

  const int n = s.at_count;
  allocate_state(s, n);
  s.h_count = s.c_count = s.n_count = s.o_count = 0;
  {
    record_file f(path);
    read_head(f, s.sssss, declared);
    int i = 1;
    while (i <= n) {
      if (!read_atom(f, a))
        throw run_error(exit_input_file, "end of file in " + f.name() + " before atom " +
                                             std::to_string(i) + " (the file changed while read)");
      const int e = element_of(a.symbol);
      if (e != 0) {
        s.x(i) = a.x, s.y(i) = a.y, s.z(i) = a.z;
        s.at_type(i) = e;
        count_element(s, e);
        ++i;
      } else {
        con.line(std::string(kWarnHead) + a.symbol);
        con.line("in input.xyz. You Can use only follow elements: H, C, N, O");
        con.wait();
      }
    }
  }

  for (int i = 1; i <= n; ++i) {
    const double m = s.at_type(i) == el_h   ? 1
                     : s.at_type(i) == el_c ? 12
                     : s.at_type(i) == el_n ? 14
                                            : 16;
    s.amass(3 * i - 2) = m, s.amass(3 * i - 1) = m, s.amass(3 * i) = m;
  }
  s.wfunc_count = s.h_count + 4 * (s.c_count + s.n_count + s.o_count);
  s.el_count = s.h_count + 4 * s.c_count + 5 * s.n_count + 6 * s.o_count;

  // The model divides by every interatomic distance: refuse coincident atoms now.
  for (int j = 2; j <= n; ++j)
    for (int i = 1; i < j; ++i)
      if (s.x(i) == s.x(j) && s.y(i) == s.y(j) && s.z(i) == s.z(j)) {
        con.line("ERROR: atoms " + std::to_string(i) + " and " + std::to_string(j) +
                 " in input.xyz are at the same position");
        con.wait();
        free_state(s);
        return false;
      }

  con.line("Coordinates have read successfully");
  con.line(s.sssss);
  con.line(count_line(s.at_count));
  con.line("H: " + i11(s.h_count) + " " + "       C: " + i11(s.c_count));
  con.line("N: " + i11(s.n_count) + " " + "       O: " + i11(s.o_count));
  return true;
}

}  // namespace tb
