// The input reader: the value rules, the two passes with their warnings and
// checks, the counts, and the failures of the file layer.
#include <gtest/gtest.h>

#include <vector>

#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "io/input.hpp"
#include "io/records.hpp"
#include "support/support.hpp"

namespace {

using tbtest::fake_console;
using tbtest::scratch;
using tbtest::write_file;

struct read_outcome {
  bool accepted = false;
  std::string console;
  // Every wait takes one line, so with the default of 10 lines a value of 9 means one wait and 8
  // means two.
  int waits_left = 0;  // lines of standard input not consumed
};

// Runs read_coord on the text with `input_lines` lines on standard input.
read_outcome read_text(tb::state& s, const std::string& text, int input_lines = 10) {
  scratch dir;
  write_file(dir / "input.xyz", text);
  // One newline is one empty line to read. With input_lines 0 the stream is empty and the first
  // wait meets the end of input.
  fake_console c(std::string(static_cast<std::size_t>(input_lines), '\n'));
  // The parameters must be in the state before the molecule is read, the same order as in the
  // BadFiles test.
  tb::read_param(s);
  read_outcome r;
  // A file_error or input_ended passes straight through to the calling test, which then gets no
  // outcome at all. False means that the reader itself refused the molecule and returned.
  r.accepted = tb::read_coord(s, c.con, (dir / "input.xyz").string());
  r.console = c.out.str();
  // Drains what the reader left over, one empty line for each unused newline.
  std::string rest;
  while (std::getline(c.in, rest)) ++r.waits_left;
  return r;
}

// Types are the model's numbers: 1 is H, 2 is C, 3 is N and 4 is O.
struct atom {
  int type;
  double x, y, z;
};

struct value_case {
  const char* name;
  const char* text;
  // A quoted title counts as one word: 'water molecule' x gives water molecule, without the quotes
  // and the x.
  const char* title;  // first word, before padding
  std::vector<atom> atoms;
};

// The title may have 50 characters at most. With a longer one the unsigned subtraction wraps
// around and the string constructor throws.
std::string padded(const std::string& t) { return t + std::string(50 - t.size(), ' '); }

// Each text must be accepted without a warning. A record runs on over line ends and blank lines
// until it has its symbol and three numbers, and the rest of its last line is dropped: "O 1.25",
// "2.5", "3.75 junk" is one O atom. Commas and tabs separate values as blanks do, and D works as
// an exponent letter, so 2D-1 is 0.2. CA counts as carbon because its second letter is a capital;
// the lower-case pairs that name other elements are tested further down.
const value_case kValueCases[] = {
    {"plain", "2\nH2\nH 0 0 0\nH 0 0 0.74\n", "H2", {{1, 0, 0, 0}, {1, 0, 0, 0.74}}},
    {"commas", "2,\nt,\nH,0,0,0\nO , 1.5 , -2 , 3e0\n", "t", {{1, 0, 0, 0}, {4, 1.5, -2, 3}}},
    {"tabs", "2\n\tt\t\nH\t1\t2\t3\n\tN\t4\t5\t6\t\n", "t", {{1, 1, 2, 3}, {3, 4, 5, 6}}},
    {"extra columns", "1\nt x y\nC 1 2 3 label 99 0.5\n", "t", {{2, 1, 2, 3}}},
    {"blank lines between atoms",
     "2\nt\n\nH 1 2 3\n   \n\nH 4 5 6\n\n",
     "t",
     {{1, 1, 2, 3}, {1, 4, 5, 6}}},
    {"record split over lines", "1\nt\nO 1.25\n  2.5\n\n 3.75 junk\n", "t", {{4, 1.25, 2.5, 3.75}}},
    {"quoted title", "1\n'water molecule' x\nH 0 0 0\n", "water molecule", {{1, 0, 0, 0}}},
    {"double-quoted title", "1\n\"a, b/c\"\nH 0 0 0\n", "a, b/c", {{1, 0, 0, 0}}},
    {"title ends at a slash", "1\nab/cd\nH 0 0 0\n", "ab", {{1, 0, 0, 0}}},
    {"two words", "1\nbenzene ring\nC 0 0 0\n", "benzene", {{2, 0, 0, 0}}},
    {"crlf", "2\r\nt\r\nH 1 2 3\r\nH 4 5 6\r\n", "t", {{1, 1, 2, 3}, {1, 4, 5, 6}}},
    {"no final newline", "1\nt\nH 1 2 3", "t", {{1, 1, 2, 3}}},
    {"D and E exponents",
     "2\nt\nH 1d0 2D-1 -3.5e+1\nH .5 5. 1E2\n",
     "t",
     {{1, 1, 0.2, -35}, {1, 0.5, 5, 100}}},
    {"labels by their first letter",
     "7\nt\nC1 0 0 0\nCA 1 0 0\nN1 2 0 0\nOW 3 0 0\nHB2 4 0 0\nH12 5 0 0\nHx 6 0 0\n",
     "t",
     {{2, 0, 0, 0},
      {2, 1, 0, 0},
      {3, 2, 0, 0},
      {4, 3, 0, 0},
      {1, 4, 0, 0},
      {1, 5, 0, 0},
      {1, 6, 0, 0}}},
    {"quoted symbol", "1\nt\n'C' 1 2 3\n", "t", {{2, 1, 2, 3}}},
    {"count with extra text", "1 atoms here\nt\nH 1 2 3\n", "t", {{1, 1, 2, 3}}},
    {"long title cut at 50",
     "1\nabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzXYZ\nH 0 0 0\n",
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx",
     {{1, 0, 0, 0}}},
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages; it
// has to stay in the namespace of value_case.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

class ValueRules : public ::testing::TestWithParam<value_case> {};

}  // namespace

TEST_P(ValueRules, ReadsTheMolecule) {
  const value_case& c = GetParam();
  tb::state s;
  const auto r = read_text(s, c.text);
  ASSERT_TRUE(r.accepted) << r.console;
  // 10 is the default of read_text, so a single unexpected wait would show here as 9.
  EXPECT_EQ(r.waits_left, 10) << "no wait expected";
  EXPECT_EQ(s.sssss, padded(c.title));
  // Must be an ASSERT: the loop runs to s.at_count, and a larger count than expected would index
  // past the end of c.atoms.
  ASSERT_EQ(s.at_count, static_cast<int>(c.atoms.size()));
  for (int i = 1; i <= s.at_count; ++i) {
    // The state's arrays count from 1, the expected atoms from 0.
    const atom& a = c.atoms[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(s.at_type(i), a.type) << "atom " << i;
    // Compared exactly, since the reader must give the same double as the compiler does for the
    // literal in the table.
    EXPECT_EQ(s.x(i), a.x) << "atom " << i;
    EXPECT_EQ(s.y(i), a.y) << "atom " << i;
    EXPECT_EQ(s.z(i), a.z) << "atom " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ValueRules, ::testing::ValuesIn(kValueCases), [](const auto& info) {
  // Test names may hold only letters, digits and underscores, so "D and E exponents" becomes
  // D_and_E_exponents. Two case names that differ only in replaced characters would collide, and
  // GoogleTest refuses duplicates.
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(ReadCoord, CountsMassesAndReport) {
  tb::state s;
  const auto r = read_text(s, "3\nwater\nO 0 0 0\nH 0 0 0.9572\nH 0.9266 0 -0.24\n");
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(s.at_count, 3);
  EXPECT_EQ(s.nat3, 9);
  // One orbital for each H and four for the O: 1 + 1 + 4.
  EXPECT_EQ(s.wfunc_count, 6);
  // One electron for each H and six for the O: 1 + 1 + 6.
  EXPECT_EQ(s.el_count, 8);
  // Each mass stands three times in a row, once for each coordinate of its atom, which gives the
  // nat3 = 3 * 3 entries.
  const double masses[9] = {16, 16, 16, 1, 1, 1, 1, 1, 1};
  for (int k = 1; k <= 9; ++k) EXPECT_EQ(s.amass(k), masses[k - 1]);
  EXPECT_EQ(s.at_type(1), 4);
  EXPECT_EQ(s.at_type(2), 1);
  EXPECT_EQ(s.at_type(3), 1);
  EXPECT_EQ(s.perx(1), 25.05758);
  EXPECT_EQ(s.pery(2), 39.0609);
  EXPECT_EQ(s.perz(3), 1000000);
  EXPECT_EQ(r.console,
            " Coordinates have read successfully\n"
            " water                                             \n"
            "  Number of atoms is:            3\n"
            " H:            2        C:            0\n"
            " N:            0        O:            1\n");
  // Report line lengths: 35, 51, 34, 39, 39 (the first is one blank and 34 characters).
  std::istringstream lines(r.console);
  std::string l;
  std::vector<std::size_t> len;
  while (std::getline(lines, l)) len.push_back(l.size());
  EXPECT_EQ(len, (std::vector<std::size_t>{35, 51, 34, 39, 39}));
}

TEST(ReadCoord, OrbitalAndElectronCounts) {
  tb::state s;
  ASSERT_TRUE(read_text(s, "5\nt\nH 0 0 0\nC 1 0 0\nN 2 0 0\nO 3 0 0\nH 4 0 0\n").accepted);
  EXPECT_EQ(s.h_count, 2);
  EXPECT_EQ(s.c_count, 1);
  EXPECT_EQ(s.n_count, 1);
  EXPECT_EQ(s.o_count, 1);
  // Two H with one orbital each and three heavier atoms with four: 2 + 12.
  EXPECT_EQ(s.wfunc_count, 14);
  // H gives 1 electron, C 4, N 5 and O 6: 2 + 4 + 5 + 6.
  EXPECT_EQ(s.el_count, 17);
}

TEST(ReadCoord, InadmissibleLineBeforeTheFirstAtomWarnsInBothPasses) {
  tb::state s;
  const auto r = read_text(s, "2\nt\nX 9 9 9\nH 0 0 0\nO 0 0 1\n");
  ASSERT_TRUE(r.accepted) << r.console;
  // The first pass and the second each meet the X line and wait once, so 10 - 2 lines remain.
  // Their warnings break the line at different places, which the text below keeps apart.
  EXPECT_EQ(r.waits_left, 8) << "one wait per warning";
  EXPECT_EQ(r.console,
            " WARNING: Inadmissible chemical element: X in input.xyz\n"
            "  You Can use only follow elements: H, C, N, O\n"
            " WARNING: Inadmissible chemical element: X\n"
            " in input.xyz. You Can use only follow elements: H, C, N, O\n"
            " Coordinates have read successfully\n"
            " t                                                 \n"
            "  Number of atoms is:            2\n"
            " H:            1        C:            0\n"
            " N:            0        O:            1\n");
  // The atoms after it are numbered as if it were absent.
  EXPECT_EQ(s.at_type(1), 1);
  // The O stands on the third atom line but is atom 2, and the declared count of 2 leaves the X
  // line out.
  EXPECT_EQ(s.z(2), 1.0);
}

TEST(ReadCoord, LowerCaseSymbolIsInadmissible) {
  tb::state s;
  const auto r = read_text(s, "1\nt\nh 0 0 0\nH 1 1 1\n");
  ASSERT_TRUE(r.accepted);
  EXPECT_NE(r.console.find("Inadmissible chemical element: h in input.xyz"), std::string::npos);
  // The h line is skipped, so atom 1 is the H line after it and the declared count of 1 holds.
  EXPECT_EQ(s.x(1), 1.0);
}

// A symbol that is another element's (its first letter and the lower-case
// letters after it) is refused with the line, one wait and nothing
// allocated, wherever it stands: read by its first letter it would give
// chlorobenzene an extra carbon.
TEST(ReadCoord, AnotherElementsSymbolIsRefused) {
  // "Cl1" is looked up without its digit, and the message then adds the bare symbol in brackets.
  // "Xe" only draws the warning for X, because its first letter is none of the model's four; the
  // refusal comes from "Os", which would otherwise pass as oxygen.
  const struct {
    const char* text;
    const char* console;
  } cases[] = {
      {"2\nt\nO 0 0 0\nCl 1 0 0\n",
       " ERROR: input.xyz line 4: \"Cl\" is chlorine, not an element of the model (H, C, N, O)\n"},
      {"1\nt\nHe 0 0 0\n",
       " ERROR: input.xyz line 3: \"He\" is helium, not an element of the model (H, C, N, O)\n"},
      {"2\nt\nC 0 0 0\nCl1 1 0 0\n",
       " ERROR: input.xyz line 4: \"Cl1\" is chlorine (Cl), not an element of the model (H, C, N, "
       "O)\n"},
      {"2\nt\nXe 0 0 0\nOs 1 0 0\nO 2 0 0\n",
       " WARNING: Inadmissible chemical element: X in input.xyz\n"
       "  You Can use only follow elements: H, C, N, O\n"
       " ERROR: input.xyz line 4: \"Os\" is osmium, not an element of the model (H, C, N, O)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tb::state s;
    const auto r = read_text(s, c.text);
    EXPECT_FALSE(r.accepted);
    // read_text names the file by its full path: the line ends the same.
    std::string console = r.console;
    const auto at = console.find("ERROR: ");
    const auto name = console.find("input.xyz line", at);
    // Cuts the folder out of the error line: 7 is the length of "ERROR: ", and all between it and
    // "input.xyz line" goes. If either is not found the text stays whole, and the comparison below
    // shows it.
    if (at != std::string::npos && name != std::string::npos)
      console.erase(at + 7, name - (at + 7));
    EXPECT_EQ(console, c.console);
    // The case that begins with a warning waits twice, for the warning and for the error; the
    // others wait once.
    EXPECT_EQ(r.waits_left, std::string(c.console).find(" WARNING") == 0 ? 8 : 9);
    EXPECT_FALSE(s.x.allocated());
  }
}

TEST(ReadCoord, InadmissibleLineAfterAnAtomIsAnError) {
  tb::state s;
  // H and O alone would match the declared 2, yet the file is refused: a bad line is skipped only
  // before the first atom. No count of atoms is reported here, unlike for a plain mismatch.
  const auto r = read_text(s, "2\nt\nH 0 0 0\nX 9 9 9\nO 0 0 1\n");
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.console, " ERROR: Wrong number of atoms in file input.xyz\n");
  EXPECT_EQ(r.waits_left, 9);
  EXPECT_FALSE(s.x.allocated());
}

TEST(ReadCoord, CountMismatch) {
  // Two atoms are present while 3, 1 and -1 are declared. A negative count is read as an integer
  // and fails as a mismatch, and the report gives the number found, not the one declared.
  for (const char* text :
       {"3\nt\nH 0 0 0\nH 0 0 1\n", "1\nt\nH 0 0 0\nH 0 0 1\n", "-1\nt\nH 0 0 0\nH 0 0 1\n"}) {
    SCOPED_TRACE(text);
    tb::state s;
    const auto r = read_text(s, text);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.console,
              " ERROR: Wrong number of atoms in file input.xyz\n"
              "  Number of atoms is:            2\n");
    EXPECT_EQ(r.waits_left, 9);
    EXPECT_FALSE(s.x.allocated());
  }
}

TEST(ReadCoord, EmptyTitleLineTakesTheFirstAtomAndFailsTheCount) {
  tb::state s;
  // The blank line is passed over as between atoms, so the title is read from "H 0 0 0" and the
  // rest of that line is dropped. One atom is left against the declared 2.
  const auto r = read_text(s, "2\n\nH 0 0 0\nH 0 0 1\n");
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.console,
            " ERROR: Wrong number of atoms in file input.xyz\n"
            "  Number of atoms is:            1\n");
}

TEST(ReadCoord, ZeroAtoms) {
  tb::state s;
  // No atom records agree with a count of 0, so this is an accepted molecule and not a mismatch.
  const auto r = read_text(s, "0\nnothing\n");
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(s.at_count, 0);
  EXPECT_EQ(s.wfunc_count, 0);
}

TEST(ReadCoord, CoincidentAtomsAreRefused) {
  tb::state s;
  // Positions are compared as numbers, not as text: "1.0 2.0 3e0" equals "1 2 3". The elements
  // differ, which does not matter, and the message numbers atoms from 1.
  const auto r = read_text(s, "3\nt\nH 0 0 0\nO 1 2 3\nH 1.0 2.0 3e0\n");
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.console, " ERROR: atoms 2 and 3 in input.xyz are at the same position\n");
  EXPECT_EQ(r.waits_left, 9);
  EXPECT_FALSE(s.x.allocated());
}

TEST(ReadCoord, EndOfStandardInputDuringAWait) {
  tb::state s;
  try {
    // One atom against a declared 3 leads to the error and its wait. With no line to read, the
    // wait throws instead of returning, so the run cannot go on or hang.
    read_text(s, "3\nt\nH 0 0 0\n", 0);
    FAIL() << "expected the run to stop";
  } catch (const tb::input_ended&) {
  }
}

namespace {

struct bad_case {
  const char* name;
  const char* text;  // nullptr: no file at all
  // INPUT stands for the full path, which is known only when the test runs.
  const char* message;
};

const bad_case kBadCases[] = {
    {"missing file", nullptr, "cannot open INPUT: No such file or directory"},
    {"empty file", "", "end of file in INPUT before the atom count"},
    {"blank file", "  \n\n", "end of file in INPUT before the atom count"},
    {"no title", "2\n", "end of file in INPUT before the title"},
    {"count not an integer", "two\nt\n", "INPUT line 1: \"two\" is not an integer (atom count)"},
    {"count with a point", "2.0\nt\n", "INPUT line 1: \"2.0\" is not an integer (atom count)"},
    {"count too large", "99999999999\nt\n",
     "INPUT line 1: \"99999999999\" does not fit a 32-bit integer (atom count)"},
    {"count empty", ",\nt\n", "INPUT line 1: \"\" is empty: a value is missing (atom count)"},
    {"coordinate not a number", "1\nt\n\nH 0 abc 0\n",
     "INPUT line 4: \"abc\" is not a number (y coordinate)"},
    {"coordinate infinite", "1\nt\nH 1e999 0 0\n",
     "INPUT line 3: \"1e999\" is too large for a double (x coordinate)"},
    {"coordinate nan", "1\nt\nH nan 0 0\n", "INPUT line 3: \"nan\" is not a number (x coordinate)"},
    {"coordinate inf word", "1\nt\nH 0 0 Infinity\n",
     "INPUT line 3: \"Infinity\" is not a number (z coordinate)"},
    {"slash before z", "1\nt\nH 0 0 / 5\n",
     "INPUT line 3: \"\" is empty: a value is missing (z coordinate)"},
    {"two commas", "1\nt\nH 0,,0 0\n",
     "INPUT line 3: \"\" is empty: a value is missing (y coordinate)"},
    {"hex float", "1\nt\nH 0x1p3 0 0\n", "INPUT line 3: \"0x1p3\" is not a number (x coordinate)"},
    {"quoted number", "1\nt\nH '1' 0 0\n", "INPUT line 3: \"1\" is not a number (x coordinate)"},
    {"no symbol", "1\nt\n,1,2,3\n", "INPUT line 3: an atom record has no element symbol"},
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class BadFiles : public ::testing::TestWithParam<bad_case> {};

}  // namespace

TEST_P(BadFiles, StopWithOneClearLine) {
  const bad_case& c = GetParam();
  scratch dir;
  const std::string path = (dir / "input.xyz").string();
  // The null text leaves the folder without a file, while the empty text writes a file of no
  // bytes; the two must give different messages.
  if (c.text) write_file(path, c.text);
  tb::state s;
  tb::read_param(s);
  fake_console con;
  try {
    tb::read_coord(s, con.con, path);
    FAIL() << "expected a file-layer error";
  } catch (const tb::file_error& e) {
    std::string want = c.message;
    // Each message must contain INPUT: without it find gives npos and replace throws
    // std::out_of_range.
    want.replace(want.find("INPUT"), 5, path);
    EXPECT_EQ(std::string(e.what()), want);
  }
  // These errors travel only in the exception. The wrong counts and refused symbols above are
  // instead written to the console by the reader, which then returns false.
  EXPECT_EQ(con.out.str(), "");
  EXPECT_EQ(tbtest::fs::exists(path), c.text != nullptr) << "the reader never creates the file";
}

INSTANTIATE_TEST_SUITE_P(Files, BadFiles, ::testing::ValuesIn(kBadCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(RecordFile, ReadsStartOnFreshLinesAndSkipTheRest) {
  // The content is handed over as text, and "mem" is only its name.
  tb::record_file f("mem", "1 2 3\n4\n\n5 6\n");
  std::vector<tb::item> v;
  ASSERT_TRUE(f.read(1, v));
  EXPECT_EQ(v[0].text, "1");
  ASSERT_TRUE(f.read(2, v));  // 2 and 3 are skipped with the rest of line 1
  EXPECT_EQ(v[0].text, "4");
  EXPECT_EQ(v[1].text, "5");
  EXPECT_EQ(v[1].line, 4);
  // The 6 was dropped with the rest of its line, so nothing is left to read.
  EXPECT_FALSE(f.read(1, v));
}

TEST(RecordFile, LineEndsOfEveryKindAndAByteOrderMark) {
  // A lone carriage return, the pair and a lone line feed each end a line, and the mark must not
  // become part of the first item. The literal is split because a hex escape takes every hex digit
  // that follows, and the 1 would join \xBF.
  tb::record_file f("mem",
                    "\xEF\xBB\xBF"
                    "1\r2\r\n3\n");
  std::vector<tb::item> v;
  for (const char* want : {"1", "2", "3"}) {
    ASSERT_TRUE(f.read(1, v));
    EXPECT_EQ(v[0].text, want);
  }
}
