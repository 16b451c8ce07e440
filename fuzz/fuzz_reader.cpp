// libFuzzer target for the input reader: the list-directed value reader on
// arbitrary text, read_coord on the same bytes written as "input.xyz", and the
// library's reader on them in memory, which must accept exactly the molecules
// that read_coord accepts (and that have atoms), with the same atoms.
//
// A file_error (bad file), an input_ended (end of standard input) and, from
// the library's reader, an input_error are normal outcomes; any other
// exception, a broken invariant of the state, or a report of the sanitizers
// is a finding.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "io/console.hpp"
#include "io/input.hpp"
#include "io/records.hpp"
#include "tbrelax/calculator.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) finding(what);
}

// A private folder for the input file, removed when the process ends.
const std::string& input_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tbfuzz.XXXXXX").string();
    if (!::mkdtemp(dir.data())) finding("cannot create a temporary folder");
    static const std::string keep = dir;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return dir + "/input.xyz";
  }();
  return path;
}

void write_input(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  if (!f) finding("cannot write the input file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) finding("short write of the input file");
  if (std::fclose(f) != 0) finding("cannot close the input file");
}

// Reads values in a pattern taken from the first byte and converts each one.
void exercise_records(const std::string& text) {
  tb::record_file f("fuzz", text);
  const int pattern = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 5;
  std::vector<tb::item> v;
  for (int reads = 0; reads < 64 && f.read(pattern, v); ++reads) {
    check(static_cast<int>(v.size()) == pattern, "a read returned the wrong number of values");
    for (const tb::item& it : v) {
      check(it.line >= 1 && it.line <= f.last_line(), "a value stands on a line not read");
      if (!it.present) check(it.text.empty(), "an empty value has text");
      try {
        (void)tb::to_integer(f, it, "integer");
      } catch (const tb::file_error&) {
      }
      try {
        (void)tb::to_real(f, it, "real");
      } catch (const tb::file_error&) {
      }
    }
  }
}

// What the library's reader makes of the text: the molecule, or nothing
// when it refuses it (and why, for the messages of findings).
struct library_outcome {
  bool accepted = false;
  std::vector<tb::element> elements;
  std::vector<double> positions;
};

library_outcome read_in_memory(const std::string& text) {
  library_outcome r;
  try {
    const tb::xyz_molecule_file m = tb::parse_xyz(text, "input.xyz");
    r.accepted = true;
    r.elements.assign(m.mol.elements().begin(), m.mol.elements().end());
    r.positions.assign(m.mol.positions().begin(), m.mol.positions().end());
  } catch (const tb::input_error&) {
  }
  return r;
}

void check_same_molecule(const tb::state& s, const library_outcome& lib) {
  check(lib.accepted == (s.at_count > 0), "the library's reader and read_coord disagree");
  if (!lib.accepted) return;
  check(lib.elements.size() == static_cast<std::size_t>(s.at_count), "atom counts differ");
  static const tb::element by_code[4] = {tb::element::H, tb::element::C, tb::element::N,
                                         tb::element::O};
  for (int i = 1; i <= s.at_count; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    check(lib.elements[k] == by_code[s.at_type(i) - 1], "elements differ");
    check(lib.positions[3 * k] == s.x(i) && lib.positions[3 * k + 1] == s.y(i) &&
              lib.positions[3 * k + 2] == s.z(i),
          "positions differ");
  }
}

void check_accepted(tb::state& s) {
  const int n = s.at_count;
  check(n >= 0, "negative atom count");
  check(s.h_count + s.c_count + s.n_count + s.o_count == n, "element counts do not add up");
  check(s.wfunc_count == s.h_count + 4 * (s.c_count + s.n_count + s.o_count), "wfunc_count");
  check(s.el_count == s.h_count + 4 * s.c_count + 5 * s.n_count + 6 * s.o_count, "el_count");
  check(s.sssss.size() == 50, "title not 50 characters");
  check(s.nat3 == 3 * n, "nat3");
  check(s.x.size() == n && s.fz.size() == n && s.at_type.size() == n, "per-atom arrays");
  check(s.amass.size() == 3 * n && s.hess.rows() == 3 * n && s.hesrep.cols() == 3 * n, "3N arrays");
  int counted[5] = {0, 0, 0, 0, 0};
  for (int i = 1; i <= n; ++i) {
    const int t = s.at_type(i);
    check(t >= 1 && t <= 4, "element code out of range");
    ++counted[t];
    check(s.amass(3 * i - 2) == s.amass(3 * i), "amass");
    check(std::isfinite(s.x(i)) && std::isfinite(s.y(i)) && std::isfinite(s.z(i)),
          "a coordinate is not finite");
  }
  check(counted[1] == s.h_count && counted[2] == s.c_count && counted[3] == s.n_count &&
            counted[4] == s.o_count,
        "element counts differ from at_type");
  tb::free_state(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    exercise_records(text);
  } catch (const tb::error& e) {
    finding(std::string("value reader: ") + e.what());
  }
  library_outcome lib;
  try {
    lib = read_in_memory(text);
  } catch (const tb::error& e) {
    finding(std::string("the library's reader: ") + e.what());
  }

  write_input(data, size);
  std::ostringstream out;
  std::istringstream in(std::string(4096, '\n'));
  tb::console con(out, in);
  tb::state s;
  try {
    if (tb::read_coord(s, con, input_path())) {
      check_same_molecule(s, lib);
      check_accepted(s);
    } else {
      check(!lib.accepted, "the library's reader accepts what read_coord rejects");
      check(!s.x.allocated() && !s.hess.allocated() && !s.at_type.allocated(),
            "a rejected input left arrays allocated");
    }
  } catch (const tb::file_error&) {
    check(!lib.accepted, "the library's reader accepts a file read_coord cannot read");
  } catch (const tb::input_ended&) {
  } catch (const tb::error& e) {
    finding(std::string("read_coord: ") + e.what());
  }
  return 0;
}
