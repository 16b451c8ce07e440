// Helpers shared by the tests: scratch folders, files, and runs of the programs.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "io/console.hpp"

namespace tbtest {

namespace fs = std::filesystem;

// A fresh empty folder, removed again when the value goes.
class scratch {
 public:
  scratch();
  ~scratch();
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  const fs::path& path() const { return dir_; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

void write_file(const fs::path& p, const std::string& text);
std::string read_file(const fs::path& p);

struct run_result {
  int status = -1;         // exit status, or 128 + signal
  std::string out;         // everything written to standard output
  std::string err;         // and to standard error
  bool timed_out = false;  // killed after run_options::timeout_s
};

struct run_options {
  fs::path io = {};    // where the standard input and output files live (empty: `dir`)
  long limit_mib = 0;  // address-space limit of the program (0: none)
  std::vector<std::string> args = {};  // command-line arguments after the program's name
  std::vector<std::string> env = {};   // NAME=value set for the program
  // RLIMIT_NPROC of the program, run as a user of its own (nobody, when the
  // tests run as root, whom the limit does not bind), so that it may start no
  // thread beyond its processes and threads; -1: no limit. `dir` is made
  // writable for that user.
  int process_limit = -1;
  fs::path cgroup = {};  // a cgroup folder the program joins before it starts (empty: none)
  double timeout_s = 0;  // killed (SIGKILL) after this many seconds; 0: no limit
};

// Runs a program in folder `dir` with `input` on standard input.
run_result run_program(const std::string& exe, const fs::path& dir, const std::string& input,
                       const run_options& opt = {});

// A pids cgroup of its own with pids.max = `tasks` (processes and threads),
// for a child to join; removed again when the value goes. ok() is false
// where none can be made (no pids controller, or no right to make one).
class pids_cgroup {
 public:
  explicit pids_cgroup(int tasks);
  ~pids_cgroup();
  pids_cgroup(const pids_cgroup&) = delete;
  pids_cgroup& operator=(const pids_cgroup&) = delete;
  bool ok() const { return !dir_.empty(); }
  const fs::path& path() const { return dir_; }
  std::string why_not() const { return why_; }

 private:
  fs::path dir_;
  std::string why_;
};

// A console over strings, for calling routines in-process.
struct fake_console {
  std::ostringstream out;
  std::istringstream in;
  tb::console con;
  explicit fake_console(const std::string& input = std::string(100, '\n'))
      : in(input), con(out, in) {}
};

// A molecule from XYZ text, read by read_coord with parameters set.
// Fails the current test when the reader rejects it.
void load_molecule(tb::state& s, const std::string& xyz);

// The same XYZ molecule with its atom lines in reverse order.
std::string reversed_atoms(const std::string& xyz);

// Values in [-1, 1), the same on every platform (splitmix64).
class rng {
 public:
  explicit rng(std::uint64_t seed) : s_(seed) {}
  double next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
  }

 private:
  std::uint64_t s_;
};

// Q = I - 2 v v^T / v^T v for a random v, in long double: an orthogonal
// matrix for building symmetric matrices of chosen eigenvalues.
class random_reflection {
 public:
  random_reflection(int n, std::uint64_t seed) : v_(static_cast<std::size_t>(n)) {
    rng r(seed);
    for (auto& x : v_) {
      x = r.next();
      vv_ += x * x;
    }
  }
  // Element (i, k), both from 1.
  long double operator()(int i, int k) const {
    return (i == k ? 1.0L : 0.0L) -
           2 * v_[static_cast<std::size_t>(i - 1)] * v_[static_cast<std::size_t>(k - 1)] / vv_;
  }

 private:
  std::vector<long double> v_;
  long double vv_ = 0;
};

// Bit-for-bit comparisons: two doubles are the same when their bits are
// (both NaN counts only where the caller allows it).
inline bool same(double a, double b, bool nan_ok = false) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (nan_ok && std::isnan(a) && std::isnan(b));
}
// Empty when equal; otherwise the first differing element, as a message.
std::string diff(const tb::rmat& a, const tb::rmat& b, bool nan_ok = false);
std::string diff(const tb::rvec& a, const tb::rvec& b, bool nan_ok = false);

// max over the entries of |C^T M C - D|, D = diag(d) (the identity when d is
// null), summed in long double; relative: each entry's error over
// max(1, |D|).
double congruence_error(const tb::rmat& c, const tb::rmat& m, const tb::rvec* d,
                        bool relative = false);

// Uniform in [-1, 1) from the raw generator, the same on every library.
inline double uniform(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1p-52 - 1.0; }

// Path of a file in tests/data.
std::string data_path(const std::string& name);

// The thread counts the kernels must give the same bits on: no pool, pools
// of 1, 2, 3 and 8 threads that split even small work (so that every
// threaded path runs on small matrices too), and one of 8 threads that keeps
// the kernels' own grains. Made once per test program.
struct pool_case {
  const char* name;
  tb::thread_pool* pool;
};
const std::vector<pool_case>& thread_pools();

}  // namespace tbtest
