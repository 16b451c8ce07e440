// libFuzzer target for the input reader: the list-directed value reader on
// arbitrary text, and read_coord on the same bytes written as "input.xyz".
//
// A run_error of the file layer (bad file, end of standard input) is a normal
// outcome; any other exception, a broken invariant of the state, or a report
// of the sanitizers is a finding.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/state.hpp"
#include "io/console.hpp"
#include "io/errors.hpp"
#include "io/input.hpp"
#include "io/records.hpp"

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

bool expected(const tb::run_error& e) {
  return e.code() == tb::exit_input_file || e.code() == tb::exit_stdin_ended;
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
      } catch (const tb::run_error& e) {
        if (e.code() != tb::exit_input_file) throw;
      }
      try {
        (void)tb::to_real(f, it, "real");
      } catch (const tb::run_error& e) {
        if (e.code() != tb::exit_input_file) throw;
      }
    }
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
  } catch (const tb::run_error& e) {
    finding(std::string("value reader: ") + e.what());
  }

  write_input(data, size);
  std::ostringstream out;
  std::istringstream in(std::string(4096, '\n'));
  tb::console con(out, in);
  tb::state s;
  try {
    if (tb::read_coord(s, con, input_path()))
      check_accepted(s);
    else
      check(!s.x.allocated() && !s.hess.allocated() && !s.at_type.allocated(),
            "a rejected input left arrays allocated");
  } catch (const tb::run_error& e) {
    if (!expected(e)) finding(std::string("read_coord: ") + e.what());
  }
  return 0;
}
