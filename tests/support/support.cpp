/*
 * Common ground for the tests: thread pools to repeat a calculation on, comparisons of matrices
 * and vectors, temporary files, and child programs run under limits. run_program passes input and
 * output through files and applies the limits between fork and exec; a pids_cgroup supplies a
 * directory that its options can name. load_molecule goes through a scratch file so that molecules
 * enter by the ordinary coordinate reader.
 */
#include "support/support.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "core/params.hpp"
#include "io/input.hpp"

namespace tbtest {

// The pools are built on the first call and live until the program ends. The cases hold plain
// pointers into them, so the pools must be declared first.
const std::vector<pool_case>& thread_pools() {
  static const std::vector<std::unique_ptr<tb::thread_pool>> pools = [] {
    std::vector<std::unique_ptr<tb::thread_pool>> p;
    for (int threads : {1, 2, 3, 8, 8}) p.push_back(std::make_unique<tb::thread_pool>(threads));
    // The first four pools get the setting; the fifth, also of 8 threads, keeps its default and is
    // the last case.
    for (int k = 0; k < 4; ++k) p[static_cast<std::size_t>(k)]->set_split_small_work(true);
    return p;
  }();
  static const std::vector<pool_case> cases = {
      {"no pool", nullptr},          {"1 thread", pools[0].get()},
      {"2 threads", pools[1].get()}, {"3 threads", pools[2].get()},
      {"8 threads", pools[3].get()}, {"8 threads, own grains", pools[4].get()}};
  return cases;
}

// An empty string means equal. Otherwise it describes the first mismatch, going down the columns,
// in hexadecimal so that a difference in the last bit shows.
std::string diff(const tb::rmat& a, const tb::rmat& b, bool nan_ok) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return "shapes differ";
  for (int j = 1; j <= a.cols(); ++j)
    for (int i = 1; i <= a.rows(); ++i)
      if (!same(a(i, j), b(i, j), nan_ok)) {
        std::ostringstream m;
        m << "(" << i << "," << j << "): " << std::hexfloat << a(i, j) << " vs " << b(i, j);
        return m.str();
      }
  return "";
}

// Largest deviation of C^T M C from diag(d), or from the unit matrix when d is null. The sums run
// in long double so that their own rounding stays below that of the double values being checked
// where that type is wider. c and m must be square and of one size.
double congruence_error(const tb::rmat& c, const tb::rmat& m, const tb::rvec* d, bool relative) {
  const int n = c.rows();
  std::vector<long double> mc(static_cast<std::size_t>(n) * n);  // M C
  for (int q = 1; q <= n; ++q)
    for (int k = 1; k <= n; ++k) {
      long double t = 0;
      for (int l = 1; l <= n; ++l) t += static_cast<long double>(m(k, l)) * c(l, q);
      mc[(k - 1) + (q - 1) * static_cast<std::size_t>(n)] = t;
    }
  double worst = 0.0;
  for (int q = 1; q <= n; ++q)
    for (int p = 1; p <= n; ++p) {
      long double t = 0;
      for (int k = 1; k <= n; ++k)
        t += c(k, p) * mc[(k - 1) + (q - 1) * static_cast<std::size_t>(n)];
      const double want = p != q ? 0.0 : d ? (*d)(p) : 1.0;
      const double err = static_cast<double>(std::fabs(t - want));
      // The divisor is at least 1: an error of 1e-10 counts as 1e-12 where 100 is expected, but
      // stays 1e-10 where 0.01 is.
      worst = std::max(worst, relative ? err / std::max(1.0, std::fabs(want)) : err);
    }
  return worst;
}

std::string diff(const tb::rvec& a, const tb::rvec& b, bool nan_ok) {
  if (a.size() != b.size()) return "sizes differ";
  for (int i = 1; i <= a.size(); ++i)
    if (!same(a(i), b(i), nan_ok)) {
      std::ostringstream m;
      m << "(" << i << "): " << std::hexfloat << a(i) << " vs " << b(i);
      return m.str();
    }
  return "";
}

scratch::scratch() {
  std::random_device rd;
  const auto base = fs::temp_directory_path();
  for (;;) {
    dir_ = base / ("tbtest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // False means that the name already exists, so another number is drawn; other failures throw.
    if (fs::create_directory(dir_)) break;
  }
}

scratch::~scratch() {
  std::error_code ec;
  // A test may have taken away the owner's rights, without which the contents could not be
  // removed. The error codes keep the destructor from throwing.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

// The assertion is fatal only to this function: the test is marked failed, but the caller carries
// on.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  ASSERT_TRUE(f.good()) << "cannot write " << p;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Tries each root in turn and keeps the first where a group can be made and limited. If none
// works, dir_ stays empty and why_ holds a reason.
pids_cgroup::pids_cgroup(int tasks) {
  // cgroup v2 with the pids controller, or the v1 pids hierarchy.
  for (const fs::path& root : {fs::path("/sys/fs/cgroup/pids"), fs::path("/sys/fs/cgroup")}) {
    if (!fs::exists(root / "cgroup.procs")) continue;
    // A v2 root has cgroup.procs whatever its controllers, so pids must also be listed.
    if (root == "/sys/fs/cgroup" &&
        read_file(root / "cgroup.controllers").find("pids") == std::string::npos)
      continue;
    const fs::path dir = root / ("tbtest-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      why_ = "cannot make " + dir.string() + ": " + ec.message();
      continue;
    }
    std::ofstream f(dir / "pids.max");
    f << tasks << "\n";
    // The write is buffered, so a refusal by the kernel may show only at the close; the check has
    // to follow it.
    f.close();
    if (!f) {
      why_ = "cannot set " + (dir / "pids.max").string();
      fs::remove(dir, ec);
      continue;
    }
    dir_ = dir;
    return;
  }
  if (why_.empty()) why_ = "no pids cgroup controller here";
}

pids_cgroup::~pids_cgroup() {
  // Otherwise removal is tried up to 100 times, 10 ms apart, about one second in all, and only
  // while the group is busy.
  if (dir_.empty()) return;
  // The cgroup can go once its processes have: the child was waited for.
  for (int k = 0; k < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++k) ::usleep(10000);
}

// Runs exe in dir and returns its exit code and output. Codes 124 to 127 can also come from the
// child's own setup: 124 for changing user, 125 for joining the cgroup, 126 for a resource limit,
// 127 for the directory, a redirection or the exec.
run_result run_program(const std::string& exe, const fs::path& dir, const std::string& input,
                       const run_options& opt) {
  const fs::path io = opt.io.empty() ? dir : opt.io;
  const fs::path in = io / ".stdin", out = io / ".stdout", err = io / ".stderr";
  write_file(in, input);
  // Root is not bound by RLIMIT_NPROC: such a run is nobody's.
  constexpr uid_t nobody = 65534;
  const bool drop = opt.process_limit >= 0 && ::geteuid() == 0;
  // The child will no longer be root, yet must still be able to work in dir.
  if (drop) fs::permissions(dir, fs::perms::all, fs::perm_options::add);
  run_result r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (opt.limit_mib > 0) {
      // Mebibytes to bytes: 512 becomes 536870912.
      const rlim_t bytes = static_cast<rlim_t>(opt.limit_mib) << 20;
      const rlimit lim{bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
    }
    // The child joins before exec, so everything the program starts is counted in the group, and
    // before it gives up root's rights.
    if (!opt.cgroup.empty()) {
      std::FILE* procs = std::fopen((opt.cgroup / "cgroup.procs").c_str(), "w");
      if (!procs || std::fprintf(procs, "%d\n", static_cast<int>(::getpid())) < 0 ||
          std::fclose(procs) != 0)
        _exit(125);
    }
    for (const std::string& e : opt.env) ::putenv(const_cast<char*>(e.c_str()));
    // From here on relative paths, exe included, are resolved from dir.
    if (::chdir(dir.c_str()) != 0) _exit(127);
    if (!std::freopen(in.c_str(), "r", stdin)) _exit(127);
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(127);
    if (!std::freopen(err.c_str(), "w", stderr)) _exit(127);
    // The user goes last, because without root the groups could no longer be changed. The
    // redirections come earlier, since the new user may not be able to open those files.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      _exit(124);
    if (opt.process_limit >= 0) {
      // This limit counts tasks of the real user, so it is set after the user has changed.
      const rlimit lim{static_cast<rlim_t>(opt.process_limit),
                       static_cast<rlim_t>(opt.process_limit)};
      if (::setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(126);
    }
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (const std::string& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves the parent's buffered output and exit handlers,
    // copied by fork, alone.
    _exit(127);
  }
  int st = 0;
  if (opt.timeout_s > 0) {
    // A steady clock keeps the deadline clear of changes to the system time. The child is polled
    // every 5 ms, killed once the deadline has passed, and then still waited for so that no zombie
    // remains.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.timeout_s);
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        r.timed_out = true;
        break;
      }
      ::usleep(5000);
    }
  } else {
    ::waitpid(pid, &st, 0);
  }
  // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137, on a timeout
  // too.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  fs::remove(in);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The scratch directory lasts only for this call, so s must be filled before it returns. A failed
// read marks the test failed and shows the console text.
void load_molecule(tb::state& s, const std::string& xyz) {
  scratch dir;
  write_file(dir / "input.xyz", xyz);
  fake_console c;
  tb::read_param(s);
  ASSERT_TRUE(tb::read_coord(s, c.con, (dir / "input.xyz").string())) << c.out.str();
}

// Keeps the count and title lines and reverses the rest: atoms O, H, C come out as C, H, O. Empty
// lines are dropped, so they cannot end up between atoms.
std::string reversed_atoms(const std::string& xyz) {
  std::istringstream in(xyz);
  std::string count, title, line;
  std::getline(in, count);
  std::getline(in, title);
  std::vector<std::string> atoms;
  while (std::getline(in, line))
    if (!line.empty()) atoms.push_back(line);
  std::string out = count + "\n" + title + "\n";
  for (auto it = atoms.rbegin(); it != atoms.rend(); ++it) out += *it + "\n";
  return out;
}

// TB_DATA_DIR must be defined by the build as a string literal.
std::string data_path(const std::string& name) { return std::string(TB_DATA_DIR) + "/" + name; }

}  // namespace tbtest
