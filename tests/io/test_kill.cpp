// A run killed at any moment leaves "output.xyz" either absent (killed before
// the first block) or complete: the file is replaced by a rename, never
// rewritten in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = tbtest::fs;
using tbtest::read_file;
using tbtest::scratch;
using tbtest::write_file;

// The n-alkane C_n H_2n+2 as a planar zigzag carbon chain with tetrahedral
// angles, C-C 1.54 and C-H 1.09 Angstrom.
std::string alkane(int n) {
  const double half = 109.47 / 2 * M_PI / 180;
  const double dx = 1.54 * std::sin(half), dy = 1.54 * std::cos(half);
  const double hy = 1.09 * std::cos(half), hz = 1.09 * std::sin(half);
  const double f = 1.09 / 1.54;
  std::ostringstream t;
  t.precision(6);
  t << std::fixed << 3 * n + 2 << "\nalkane\n";
  for (int i = 0; i < n; ++i) {
    const double x = i * dx, y = i % 2 ? dy : 0, side = i % 2 ? 1 : -1;
    t << "C " << x << ' ' << y << " 0\n";
    t << "H " << x << ' ' << y + side * hy << ' ' << hz << '\n';
    t << "H " << x << ' ' << y + side * hy << ' ' << -hz << '\n';
  }
  const double yl = (n - 1) % 2 ? dy : 0, sl = (n - 1) % 2 ? -1 : 1;
  t << "H " << -dx * f << ' ' << dy * f << " 0\n";
  t << "H " << (n - 1) * dx + dx * f << ' ' << yl + sl * dy * f << " 0\n";
  return t.str();
}

// Empty when the text is a whole "output.xyz" of n atoms, else what is wrong.
std::string incomplete(const std::string& text, int n) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) l.push_back(s);
  if (text.empty() || text.back() != '\n') return "does not end with a line end";
  if (static_cast<int>(l.size()) != n + 5) return std::to_string(l.size()) + " lines";
  if (l[0] != tb::i11(n)) return "count line " + l[0];
  if (l[1].size() != 51) return "title line " + l[1];
  for (int i = 2; i < n + 2; ++i)
    if (l[i].size() != 62 || (l[i][1] != 'C' && l[i][1] != 'H')) return "atom line " + l[i];
  if (l[n + 2] != " " || l[n + 3] != " Optimized molecular geometry is listed above")
    return "closing lines";
  const std::string& e = l[n + 4];
  if (e.size() != 46 || e.rfind("Calculated binding energy is", 0) != 0 ||
      e.substr(34) != " eV per atom")
    return "energy line " + e;
  return "";
}

}  // namespace

TEST(KilledRun, OutputIsAbsentOrComplete) {
  constexpr int chain = 20;  // 62 atoms: one block of steps takes a fraction of a second
  constexpr int atoms = 3 * chain + 2;
  const std::string input = alkane(chain);
  int complete = 0;
  for (int k = 0; k < 30; ++k) {
    const auto delay = std::chrono::milliseconds(40 + 77 * k);
    scratch dir;
    write_file(dir / "input.xyz", input);
    write_file(dir / ".stdin", std::string(100, '\n'));
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.path().c_str()) != 0) _exit(127);
      if (!std::freopen(".stdin", "r", stdin) || !std::freopen("/dev/null", "w", stdout))
        _exit(127);
      ::execl(TB_TBRELAX, TB_TBRELAX, static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 0))
        << "after " << delay.count() << " ms: status " << st;

    int temps = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind(".output.xyz.", 0) == 0) ++temps;
    EXPECT_LE(temps, 1) << "a kill leaves at most the one temporary file being written";
    if (!fs::exists(dir / "output.xyz")) continue;
    EXPECT_EQ(incomplete(read_file(dir / "output.xyz"), atoms), "")
        << "killed after " << delay.count() << " ms";
    ++complete;
  }
  EXPECT_GT(complete, 0) << "no run lived long enough to write output.xyz";
}
