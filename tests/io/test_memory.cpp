// Out of memory: the run stops with one line naming the array and its size,
// and reading a file never needs much more memory than the file itself.
//
// The limits are set with RLIMIT_AS in the child before tbrelax starts. The
// sanitizers reserve far more address space than any such limit, so those runs
// are skipped in a sanitizer build; the in-process size checks run everywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/state.hpp"
#include "driver/exit_status.hpp"
#include "support/support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TB_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TB_TEST_ASAN 1
#endif
#endif

namespace {

using tbtest::read_file;
using tbtest::scratch;
using tbtest::write_file;

// Runs tbrelax in `dir` with its address space limited to `limit_mib`.
tbtest::run_result run_limited(const scratch& dir, long limit_mib) {
  return tbtest::run_program(TB_TBRELAX, dir.path(), std::string(10, '\n'),
                             {.io = {}, .limit_mib = limit_mib});
}

// n hydrogen atoms on a cubic grid with 1.6 Angstrom spacing.
std::string hydrogen_grid(int n) {
  std::string t = std::to_string(n) + "\nhydrogen grid\n";
  char buf[80];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "H %.3f %.3f %.3f\n", 1.6 * (i % 15), 1.6 * (i / 15 % 15),
                  1.6 * (i / 225));
    t += buf;
  }
  return t;
}

struct oom_case {
  long limit_mib;
  const char* array;  // the first array that no longer fits
};

// 3000 atoms: each 9000 x 9000 Hessian array is 648000000 bytes (618 MiB).
const oom_case kOomCases[] = {{512, "hess"}, {1000, "hesel"}};

void PrintTo(const oom_case& c, std::ostream* os) { *os << c.limit_mib << " MiB"; }

class OutOfMemory : public ::testing::TestWithParam<oom_case> {};

}  // namespace

TEST_P(OutOfMemory, StopsWithOneLineNamingTheArray) {
#ifdef TB_TEST_ASAN
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  scratch dir;
  write_file(dir / "input.xyz", hydrogen_grid(3000));
  const tbtest::run_result r = run_limited(dir, GetParam().limit_mib);
  EXPECT_EQ(r.status, tb::exit_out_of_memory) << r.out;
  EXPECT_EQ(r.out, std::string(" ERROR: out of memory: cannot allocate array ") + GetParam().array +
                       " of 648000000 bytes\n");
  EXPECT_FALSE(tbtest::fs::exists(dir / "output.xyz"));
}

INSTANTIATE_TEST_SUITE_P(Limits, OutOfMemory, ::testing::ValuesIn(kOomCases),
                         [](const auto& info) { return std::string(info.param.array); });

// 1000 carbon atoms: the molecule is read (its Hessian arrays, 216 MB, are
// reserved), but its force calls need some 1.4 GB of n x n arrays (n = 4000).
// Each program stops before it obtains them, with the need and the limit;
// under the kernel's overcommit a limit on filled memory (a cgroup's) would
// otherwise end it by the OOM killer.
TEST(OutOfMemory, WorkThatDoesNotFitStopsBeforeItsArrays) {
#ifdef TB_TEST_ASAN
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  std::string grid = "1000\ncarbon grid\n";
  char buf[80];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(buf, sizeof buf, "C %.2f %.2f %.2f\n", 1.6 * (i % 10), 1.6 * (i / 10 % 10),
                  1.6 * (i / 100));
    grid += buf;
  }
  for (const auto& [exe, task] : {std::pair{TB_TBRELAX, "relaxation"}, {TB_TBFREQ, "Hessian"}}) {
    SCOPED_TRACE(exe);
    scratch dir;
    write_file(dir / "input.xyz", grid);
    const tbtest::run_result r =
        tbtest::run_program(exe, dir.path(), std::string(10, '\n'), {.io = {}, .limit_mib = 1000});
    EXPECT_EQ(r.status, tb::exit_out_of_memory) << r.out;
    const std::string head = std::string(" ERROR: out of memory: the ") + task +
                             " of 1000 atoms (4000 orbitals: arrays of 4000 x 4000 doubles) needs ";
    const auto at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string tail = " more (RLIMIT_AS)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_NE(r.out.find("Coordinates have read successfully"), std::string::npos);
    for (const char* file : {"output.xyz", "hessian.dat", "frequencies.molden"})
      EXPECT_FALSE(tbtest::fs::exists(dir / file)) << file;
  }
}

TEST(ReadMemory, ManyBlankLinesCostNoMoreThanTheFile) {
#ifdef TB_TEST_ASAN
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  // 40 MB of empty lines after a water molecule; a reader that kept a string
  // per line would need more than a gigabyte for them.
  scratch dir;
  write_file(dir / "input.xyz", read_file(std::string(TB_EXAMPLES_DIR) + "/water.xyz") +
                                    std::string(40'000'000, '\n'));
  const tbtest::run_result r = run_limited(dir, 256);
  EXPECT_EQ(r.status, tb::exit_ok) << r.out.substr(0, 500);
  EXPECT_NE(r.out.find("Coordinates have read successfully"), std::string::npos);
  EXPECT_TRUE(tbtest::fs::exists(dir / "output.xyz"));
}

TEST(ArraySize, ThatDoesNotFitStopsBeforeAllocating) {
  tb::rmat m;
  try {
    m.allocate("hess", 2147483647, 2147483647);
    FAIL() << "expected the allocation to be refused";
  } catch (const tb::memory_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the size of array hess (4611686014132420609 elements of 8 bytes) does not fit");
  }
  EXPECT_FALSE(m.allocated());

  tb::common_var s;
  try {
    tb::allocate_state(s, 800'000'000);
    FAIL() << "expected the allocation to be refused";
  } catch (const tb::memory_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the size of array amass (3 x 800000000 elements) does not fit a 32-bit index");
  }
  EXPECT_FALSE(s.x.allocated());
}
