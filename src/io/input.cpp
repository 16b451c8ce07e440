/*
 * Reads a molecule from an xyz record file in two ways that share one parser. parse_xyz collects
 * the head and the atom records and keeps a failure met among the atoms for its caller to rethrow.
 * read_coord then counts, checks and stores the atoms in the program's state, reporting on the
 * console and waiting after each warning or refusal. read_molecule applies similar rules without a
 * console: it returns the molecule with its warnings and throws on a refusal.
 */
#include "io/input.hpp"

#include "tbrelax/errors.hpp"

namespace tb {

namespace {

constexpr const char* kWarnHead = "WARNING: Inadmissible chemical element: ";
constexpr const char* kWrongCount = "ERROR: Wrong number of atoms in file input.xyz";

std::string count_line(int n) { return " Number of atoms is: " + i11(n); }

void read_head(record_file& f, std::string& title, std::int32_t& declared) {
  std::vector<item> v;
  if (!f.read(1, v)) throw file_error("end of file in " + f.name() + " before the atom count");
  declared = to_integer(f, v[0], "atom count");
  if (!f.read(1, v)) throw file_error("end of file in " + f.name() + " before the title");
  // The title has exactly 50 characters whatever the file holds: a longer one is cut, a shorter
  // one is padded, and an absent one is all blanks.
  title = std::string(50, ' ');
  if (v[0].present) {
    title = v[0].text.substr(0, 50);
    title.resize(50, ' ');
  }
}

// One atom record: symbol, x, y, z. False at the end of the file.
bool read_atom(record_file& f, xyz_record& a) {
  std::vector<item> v;
  if (!f.read(4, v)) return false;
  // Refusing an empty symbol here is what lets later code read symbol[0] without a test.
  if (!v[0].present || v[0].text.empty())
    throw file_error(f.name() + " line " + std::to_string(v[0].line) +
                     ": an atom record has no element symbol");
  a.symbol = v[0].text;
  a.line = v[0].line;
  a.x = to_real(f, v[1], "x coordinate");
  a.y = to_real(f, v[2], "y coordinate");
  a.z = to_real(f, v[3], "z coordinate");
  return true;
}

std::int32_t code_of(const xyz_record& r) { return code_of_letter(r.symbol[0]); }

// Why a record whose symbol is another element's is refused rather than read
// by its first letter (Cl is not carbon), after "<file> line <n>: ".
std::string other_element_text(const xyz_record& r, const other_element& e) {
  std::string t = "\"" + r.symbol + "\" is " + std::string(e.name);
  // The proper symbol is added only when the file spells it differently.
  if (r.symbol != e.symbol) t += " (" + std::string(e.symbol) + ")";
  return t + ", not an element of the model (H, C, N, O)";
}

std::string at_line(const record_file& f, const xyz_record& r) {
  return f.name() + " line " + std::to_string(r.line) + ": ";
}

// What the counting pass finds: the admissible records, and the lines it
// counts as atom lines (every line from the first admissible one on).
struct count_result {
  std::int32_t counts[4] = {0, 0, 0, 0};
  int at_count = 0;
  // Starts at 1, so the number of atom lines is lines - 1.
  int lines = 1;
};

}  // namespace

// A bad head throws at once. A bad atom record ends the reading, but the records before it are
// returned together with the stored exception, so a caller can still report on them first.
xyz_text parse_xyz(record_file& f) {
  xyz_text t;
  read_head(f, t.title, t.declared);
  try {
    xyz_record a;
    while (read_atom(f, a)) t.records.push_back(a);
  } catch (const file_error&) {
    t.failure = std::current_exception();
  }
  return t;
}

// Returns false after a console message when the molecule is refused; failures of the file itself
// leave as exceptions. The state's arrays are allocated only once both counts agree.
bool read_coord(state& s, console& con, const std::string& path) {
  set_default_cell(s);
  s.h_count = s.c_count = s.n_count = s.o_count = 0;

  record_file f(path);
  const xyz_text t = parse_xyz(f);
  s.sssss = t.title;

  // Counting: an inadmissible line before the first atom is skipped with a
  // warning; after it, it counts as a line but not as an atom.
  count_result c;
  bool seen_admissible = false;
  for (const xyz_record& r : t.records) {
    // Tested before code_of, which sees just the first letter and would take Cl for carbon.
    if (const other_element* other = other_element_of(r.symbol)) {
      con.line("ERROR: " + at_line(f, r) + other_element_text(r, *other));
      con.wait();
      return false;
    }
    const std::int32_t e = code_of(r);
    if (e != 0) {
      ++c.counts[e - 1];
      seen_admissible = true;
      ++c.lines;
    } else if (!seen_admissible) {
      con.line(std::string(kWarnHead) + r.symbol[0] + " in input.xyz");
      con.line(" You Can use only follow elements: H, C, N, O");
      con.wait();
    } else {
      ++c.lines;
    }
  }
  // Rethrown after the loop so that messages about earlier records come out first, and before the
  // count checks so that a broken record is not reported as a wrong number of atoms.
  if (t.failure) std::rethrow_exception(t.failure);
  s.h_count = c.counts[0], s.c_count = c.counts[1], s.n_count = c.counts[2];
  s.o_count = c.counts[3];
  s.at_count = s.h_count + s.c_count + s.n_count + s.o_count;
  if (s.at_count != t.declared) {
    con.line(kWrongCount);
    con.line(count_line(s.at_count));
    con.wait();
    return false;
  }
  // Catches inadmissible lines after the first atom. Records H, X, O with 2 declared pass the
  // check above, but lines is 4 and 3 differs from 2; X, H, O gives lines = 3 and is accepted.
  if (s.at_count != c.lines - 1) {
    con.line(kWrongCount);
    con.wait();
    return false;
  }

  const int n = s.at_count;
  allocate_state(s, n);
  // Storing: the lines before the first atom are told again, in their second form.
  std::vector<std::int32_t> codes;
  std::vector<double> xyz;
  codes.reserve(static_cast<std::size_t>(n)), xyz.reserve(3 * static_cast<std::size_t>(n));
  // Stops at the n-th atom without testing for the end of the records: the counting pass found
  // exactly n admissible ones with the same code_of. With n = 0 the body never runs.
  for (auto r = t.records.begin(); static_cast<int>(codes.size()) < n; ++r) {
    const std::int32_t e = code_of(*r);
    if (e != 0) {
      codes.push_back(e);
      xyz.insert(xyz.end(), {r->x, r->y, r->z});
    } else {
      con.line(std::string(kWarnHead) + r->symbol[0]);
      con.line("in input.xyz. You Can use only follow elements: H, C, N, O");
      con.wait();
    }
  }
  set_molecule(s, codes, xyz);

  // The model divides by every interatomic distance: refuse coincident atoms now.
  for (int j = 2; j <= n; ++j)
    for (int k = 1; k < j; ++k)
      if (s.x(k) == s.x(j) && s.y(k) == s.y(j) && s.z(k) == s.z(j)) {
        // The comparison is exact, so atoms that are merely very close are not refused here.
        con.line("ERROR: atoms " + std::to_string(k) + " and " + std::to_string(j) +
                 " in input.xyz are at the same position");
        con.wait();
        // The earlier refusals return before allocate_state; this one comes after it and so has to
        // release the state.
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

xyz_molecule read_molecule(record_file& f) {
  const xyz_text t = parse_xyz(f);
  // Unlike in read_coord, a broken record is reported before any other record is examined.
  if (t.failure) std::rethrow_exception(t.failure);
  xyz_molecule m;
  // Drops the padding. For an all-blank title find_last_not_of returns npos, and npos + 1 wraps to
  // 0, giving an empty string.
  m.title = t.title.substr(0, t.title.find_last_not_of(' ') + 1);
  // Points into t.records, which is const and does not grow, so it stays valid through the loop.
  // Null means that no atom has been met yet, and an inadmissible line is then skipped with a
  // warning instead of refused.
  const xyz_record* first_admissible = nullptr;
  for (const xyz_record& r : t.records) {
    const std::int32_t e = code_of(r);
    const std::string where = at_line(f, r);
    if (const other_element* other = other_element_of(r.symbol))
      throw input_error(where + other_element_text(r, *other));
    if (e == 0) {
      if (first_admissible)
        throw input_error(where + "element \"" + r.symbol + "\" after the first atom (line " +
                          std::to_string(first_admissible->line) +
                          "); only H, C, N and O can be used");
      m.warnings.push_back(where + "element \"" + r.symbol +
                           "\" is not H, C, N or O; the line is skipped");
      continue;
    }
    if (!first_admissible) first_admissible = &r;
    if (r.symbol.size() > 1)
      m.warnings.push_back(where + "symbol \"" + r.symbol + "\" is read as " + r.symbol[0] +
                           " (only its first letter counts)");
    m.codes.push_back(e);
    m.xyz.insert(m.xyz.end(), {r.x, r.y, r.z});
  }
  // Skipped lines add no code, so the declared number must count the accepted atoms alone.
  if (static_cast<std::int64_t>(m.codes.size()) != t.declared)
    throw input_error(f.name() + ": the first line declares " + std::to_string(t.declared) +
                      " atoms, but " + std::to_string(m.codes.size()) + " atom lines follow");
  return m;
}

}  // namespace tb
