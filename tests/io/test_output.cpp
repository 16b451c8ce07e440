// The output writer: fixed-point fields as Fortran writes them, and the
// layout of "output.xyz".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "io/format.hpp"
#include "io/output.hpp"
#include "support/support.hpp"
#include "tbrelax/errors.hpp"

namespace {

struct field_case {
  double v;
  int w, d;
  const char* want;
};

const double inf = std::numeric_limits<double>::infinity();

const field_case kFields[] = {
    {1.5, 20, 8, "          1.50000000"},
    {-0.25, 20, 8, "         -0.25000000"},
    {0.0, 20, 8, "          0.00000000"},
    {-0.0, 20, 8, "         -0.00000000"},
    {-1e-10, 20, 8, "         -0.00000000"},  // the sign stays on a value that rounds to zero
    {123456789.123456789, 20, 8, "  123456789.12345679"},
    {99999999999.0, 20, 8, "99999999999.00000000"},  // exactly 20 characters
    {-9999999999.0, 20, 8, "-9999999999.00000000"},  // exactly 20 with the sign
    {1e11, 20, 8, "********************"},           // 21 characters
    {-1e10, 20, 8, "********************"},
    {1e300, 20, 8, "********************"},
    {3.9433, 6, 3, " 3.943"},
    {0.5, 6, 3, " 0.500"},
    {-0.9996, 6, 3, "-1.000"},  // rounds across the integer boundary
    {9.9996, 6, 3, "10.000"},   // rounds to two integer digits, still fits
    {99.9994, 6, 3, "99.999"},
    {99.9996, 6, 3, "******"},  // 100.000 does not fit
    {-9.9994, 6, 3, "-9.999"},
    {-9.9996, 6, 3, "******"},  // -10.000 does not fit
    {-0.0001, 6, 3, "-0.000"},
    {0.0005, 6, 3, " 0.001"},  // the double just above 0.0005 rounds up
    {0.25, 4, 3, ".250"},      // no room for the optional zero
    {-0.25, 5, 3, "-.250"},
    {std::nan(""), 6, 3, "   NaN"},
    {inf, 6, 3, "   Inf"},
    {-inf, 6, 3, "  -Inf"},
    {inf, 20, 8, "            Infinity"},
};

}  // namespace

TEST(FortranFixed, Fields) {
  for (const auto& c : kFields) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(tb::fortran_f(c.v, c.w, c.d), c.want);
  }
}

TEST(FreeFormat, Reals) {
  EXPECT_EQ(tb::free_real(-1.234567e-3), "  -1.2345670000000000E-003");
  EXPECT_EQ(tb::free_real(2.0), "   2.0000000000000000E+000");
  EXPECT_EQ(tb::free_real(-1e-300), "  -1.0000000000000000E-300");
}

namespace {

void set_molecule(tb::state& s, const std::vector<int>& types, const std::vector<double>& xyz,
                  const std::string& title) {
  tb::allocate_state(s, static_cast<int>(types.size()));
  s.at_count = static_cast<int>(types.size());
  s.sssss = title + std::string(50 - title.size(), ' ');
  for (int i = 1; i <= s.at_count; ++i) {
    s.at_type(i) = types[static_cast<std::size_t>(i - 1)];
    s.x(i) = xyz[static_cast<std::size_t>(3 * i - 3)];
    s.y(i) = xyz[static_cast<std::size_t>(3 * i - 2)];
    s.z(i) = xyz[static_cast<std::size_t>(3 * i - 1)];
  }
}

}  // namespace

TEST(WriCrd, WaterFileLayout) {
  tb::state s;
  set_molecule(s, {4, 1, 1}, {1.5, -0.25, 0, 0, 0, 0.9572, 0.92662721, 0, -0.23998721}, "water");
  tbtest::scratch dir;
  const auto path = dir / "output.xyz";
  const double E = -20.0 * 3 / 5;  // any value: B = -(E/3) - 0.05671
  tb::wri_crd(s, E, path.string());
  const std::string want =
      "           3\n"
      " water                                             \n"
      " O          1.50000000         -0.25000000          0.00000000\n"
      " H          0.00000000          0.00000000          0.95720000\n"
      " H          0.92662721          0.00000000         -0.23998721\n"
      " \n"
      " Optimized molecular geometry is listed above\n"
      "Calculated binding energy is 3.943 eV per atom\n";
  EXPECT_EQ(tbtest::read_file(path), want);
  std::istringstream lines(want);
  std::string l;
  std::vector<std::size_t> len;
  while (std::getline(lines, l)) len.push_back(l.size());
  EXPECT_EQ(len, (std::vector<std::size_t>{12, 51, 62, 62, 62, 1, 45, 46}));
  // Writing again with the same state leaves the same file, and no temporary.
  tb::wri_crd(s, E, path.string());
  EXPECT_EQ(tbtest::read_file(path), want);
  EXPECT_EQ(std::distance(tbtest::fs::directory_iterator(dir.path()), {}), 1);
}

TEST(WriCrd, EnergyOfTwentyElectronvoltsOverFiveAtoms) {
  tb::state s;
  set_molecule(s, {1, 2, 3, 4, 1}, std::vector<double>(15, 0.0), "t");
  const std::string t = tb::output_text(s, -20);
  // B = 4 - 0.05671 = 3.94329: one blank before the first digit.
  EXPECT_NE(t.find("\nCalculated binding energy is 3.943 eV per atom\n"), std::string::npos);
  EXPECT_NE(t.find("\n H "), std::string::npos);
  EXPECT_NE(t.find("\n C "), std::string::npos);
  EXPECT_NE(t.find("\n N "), std::string::npos);
  EXPECT_NE(t.find("\n O "), std::string::npos);
}

TEST(WriCrd, EnergiesThatDoNotFitTheirField) {
  tb::state s;
  set_molecule(s, {1}, {0, 0, 0}, "t");
  EXPECT_NE(tb::output_text(s, -200).find("is****** eV"), std::string::npos);  // B = 199.9
  EXPECT_NE(tb::output_text(s, 10).find("is****** eV"), std::string::npos);    // B = -10.06
  EXPECT_NE(tb::output_text(s, 9.9).find("is-9.957 eV"), std::string::npos);
}

// A file staged in the background is in place after commit() and finish(),
// is never there when the stager is dropped uncommitted (the old file stays),
// and reports a file that cannot be written from finish(); no temporary file
// is left in any case.
TEST(StagedInBackground, CommitsDropsAndReports) {
  tbtest::scratch dir;
  const auto path = dir / "hessian.dat";
  const auto only_file_is = [&](const char* want) {
    std::vector<std::string> names;
    for (const auto& entry : tbtest::fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (want ? std::vector<std::string>{want} : std::vector<std::string>{}));
  };
  { tb::staged_in_background staged(path.string(), "dropped\n"); }
  only_file_is(nullptr);
  {
    tb::staged_in_background staged(path.string(), "first\n");
    staged.commit();
    staged.finish();
  }
  EXPECT_EQ(tbtest::read_file(path), "first\n");
  {
    tb::staged_in_background staged(path.string(), "dropped\n");
    staged.finish();  // finish without commit drops it too
  }
  EXPECT_EQ(tbtest::read_file(path), "first\n");
  only_file_is("hessian.dat");

  const auto missing = dir / "no such folder" / "hessian.dat";
  tb::staged_in_background staged(missing.string(), "x\n");
  staged.commit();
  try {
    staged.finish();
    ADD_FAILURE() << "finish() did not report the failure";
  } catch (const tb::output_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write " + missing.string()), std::string::npos)
        << e.what();
  }
  only_file_is("hessian.dat");
}
