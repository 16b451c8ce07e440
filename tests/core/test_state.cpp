// The model state and the parameter tables.
#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

#include "core/params.hpp"
#include "core/state.hpp"
#include "driver/exit_status.hpp"

namespace {

// The second field of statm counts resident pages; the first is read only to get past it. With
// 4096-byte pages each counts as 4 KiB. If the file cannot be read, the result is 0.
long resident_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// The values themselves are checked through the energies of an independent
// implementation (forces/test_reference.cpp).
TEST(Params, PairTablesAreSymmetricAndStoredByColumns) {
  tb::state s;
  tb::read_param(s);
  for (auto* t : {&s.r0, &s.k0, &s.fi0, &s.delta, &s.betta})
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) EXPECT_EQ((*t)(i, j), (*t)(j, i));
  // Column-major: entry (i, j) at (i - 1) + 4 (j - 1).
  EXPECT_EQ(s.ksi.v[1 + 4 * 1], s.ksi(2, 2));
  EXPECT_EQ(s.r0.v[2 + 4 * 0], s.r0(3, 1));
}

TEST(State, HessianArraysCostNoMemoryUntilWritten) {
  // 1000 atoms: three 3000 x 3000 matrices of 72 MB each.
  tb::common_var s;
  // Taken before the allocation, so that only the growth caused by allocate_state is measured.
  const long before = resident_kib();
  tb::allocate_state(s, 1000);
  EXPECT_EQ(s.hess.rows(), 3000);
  // Filling even one of the matrices would add about 70000 KiB, far above this limit of 8192.
  EXPECT_LT(resident_kib() - before, 8 * 1024) << "KiB resident after allocation";
  s.hess(3000, 3000) = 1.0;  // the arrays are real and writable
  tb::free_state(s);
  EXPECT_FALSE(s.hess.allocated());
}

TEST(State, AllocatingTwiceOrFreeingTwiceNamesTheArray) {
  tb::common_var s;
  tb::allocate_state(s, 2);
  try {
    // allocate_state already holds x0, so this call must throw; FAIL() is reached only if it
    // returns.
    s.x0.allocate("x0", 2);
    FAIL();
  } catch (const tb::internal_error& e) {
    EXPECT_EQ(std::string(e.what()), "array x0 is already allocated");
  }
  // The first release stays outside the try block because it must succeed.
  tb::free_state(s);
  try {
    tb::free_state(s);
    FAIL();
  } catch (const tb::internal_error& e) {
    EXPECT_EQ(std::string(e.what()), "array x is not allocated");
  }
}

TEST(State, ArraysAreOneBasedAndColumnMajor) {
  tb::rmat m("m", 3, 2);
  // Each value spells its own indices: m(3, 2) holds 32.
  for (int j = 1; j <= 2; ++j)
    for (int i = 1; i <= 3; ++i) m(i, j) = 10 * i + j;
  EXPECT_EQ(m.data()[0], 11);
  EXPECT_EQ(m.data()[1], 21);
  // Column 2 starts after the three rows of column 1, at offset 3.
  EXPECT_EQ(m.data()[3], 12);
  EXPECT_EQ(m.col(2)[2], 32);
#ifdef TB_CHECK_BOUNDS
  EXPECT_THROW(m(4, 1), tb::internal_error);
  EXPECT_THROW(m(1, 0), tb::internal_error);
#endif
}

TEST(State, SizesThatDoNotFitAreRefused) {
  tb::common_var s;
  try {
    // The largest 32-bit int: three coordinates per atom would already overflow that type.
    tb::allocate_state(s, 2147483647);
    FAIL();
  } catch (const tb::memory_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not fit"), std::string::npos) << e.what();
  }
}
