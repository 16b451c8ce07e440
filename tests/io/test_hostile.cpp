// Hostile and odd input files, run through tbrelax itself: each either loads
// as a user would expect or stops with one clear line and its exit status,
// never writes "output.xyz" when it stops, and never changes "input.xyz".
// Also molecule files as other programs write them (tests/data/xyz).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "io/input.hpp"
#include "support/support.hpp"

namespace {

using tbtest::read_file;
using tbtest::run_program;
using tbtest::scratch;
using tbtest::write_file;
using tbtest::fs::exists;

// Most cases are edits of this text. "3\n", "water", "\nO " and "0.9572" each occur in it exactly
// once, so a replacement of one of them changes a single place; keep that so when editing it.
const std::string kWater = "3\nwater\nO 0 0 0\nH 0 0 0.9572\nH 0.92662721 0 -0.23998721\n";

// A linear congruential generator with a fixed seed, so each run sees the same bytes. The unsigned
// product wraps modulo 2^32, and the top byte is taken because the low bits of such a generator
// repeat quickly. The message expected for the binary file depends on this sequence.
std::string binary_bytes(std::size_t n) {
  std::string t(n, '\0');
  std::uint32_t r = 12345;
  for (char& c : t) {
    r = r * 1103515245u + 12345u;
    c = static_cast<char>(r >> 24);
  }
  return t;
}

// The search resumes after the inserted text, so "to" may contain "from": turning "\n" into "\r\n"
// would otherwise never end. "from" must not be empty.
std::string replaced(std::string t, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = t.find(from, at)) != std::string::npos; at += to.size())
    t.replace(at, from.size(), to);
  return t;
}

// A last line without a line end still counts, a final line end adds no empty line, and a '\r'
// stays in its line.
std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> v;
  std::istringstream in(t);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct hostile_case {
  const char* name;
  // A function rather than a string, so that the files of many megabytes are built only when their
  // case runs.
  std::function<std::string()> file;  // contents of input.xyz
  int status;
  std::string last;  // what the last line of standard output starts with
};

const std::string kMismatch = " ERROR: Wrong number of atoms in file input.xyz";
// When the atom count is refused, this line follows the ERROR line and is therefore the last one.
// It gives the atoms found, not the number declared: a declared 2147483647 over water's three
// atoms ends with 3.
std::string count_line(int n) { return "  Number of atoms is: " + tb::i11(n); }
const std::string kDone = " The relaxation is finished. Press any key to continue";

// The expected lines are copied in while the file's globals are initialised, which runs from top
// to bottom, so kDone must stay above this table.
const hostile_case kCases[] = {
    {"binary file", [] { return binary_bytes(65536); }, tb::exit_input_file,
     " ERROR: input.xyz line 1: \"???\" is not an integer (atom count)"},
    {"utf16 text",
     [] {
       return std::string(
           "\xFF\xFE"
           "3\0\n\0w\0\n\0",
           10);
     },
     tb::exit_input_file, " ERROR: input.xyz line 1: \"??3?\" is not an integer (atom count)"},
    {"empty file", [] { return std::string(); }, tb::exit_input_file,
     " ERROR: end of file in input.xyz before the atom count"},
    {"ten megabyte single line", [] { return std::string(10'000'000, '7'); }, tb::exit_input_file,
     " ERROR: input.xyz line 1: \"7777777777777777777777777777777777777777...\" does not fit a "
     "32-bit integer (atom count)"},
    {"million-digit coordinate too large",
     [] { return "1\nt\nH 0 " + std::string(1'000'000, '1') + " 0\n"; }, tb::exit_input_file,
     " ERROR: input.xyz line 3: \"1111111111111111111111111111111111111111...\" is too large for "
     "a double (y coordinate)"},
    {"million-digit coordinate",
     [] { return replaced(kWater, "0.9572", "0.9572" + std::string(1'000'000, '0')); }, tb::exit_ok,
     kDone},
    {"million-character symbol",
     [] { return replaced(kWater, "\nO ", "\nO" + std::string(1'000'000, 'x') + " "); },
     tb::exit_ok, kDone},
    {"count 2147483647", [] { return replaced(kWater, "3\n", "2147483647\n"); },
     tb::exit_input_rejected, count_line(3)},
    {"count 99999999999", [] { return replaced(kWater, "3\n", "99999999999\n"); },
     tb::exit_input_file,
     " ERROR: input.xyz line 1: \"99999999999\" does not fit a 32-bit integer (atom count)"},
    {"negative count", [] { return replaced(kWater, "3\n", "-3\n"); }, tb::exit_input_rejected,
     count_line(3)},
    {"stops after the count", [] { return std::string("3"); }, tb::exit_input_file,
     " ERROR: end of file in input.xyz before the title"},
    {"stops in the middle of a record", [] { return kWater.substr(0, kWater.size() - 15); },
     tb::exit_input_rejected, count_line(2)},
    {"title of 10000 characters", [] { return replaced(kWater, "water", std::string(10000, 'w')); },
     tb::exit_ok, kDone},
    {"nul byte in a number",
     [] {
       // Split for a similar reason: \0 followed by 72 in one literal would be the octal escape
       // \072, a colon. The 7 counts the NUL.
       return replaced(kWater, "0.9572",
                       std::string("0.95\0"
                                   "72",
                                   7));
     },
     tb::exit_input_file, " ERROR: input.xyz line 4: \"0.95?72\" is not a number (z coordinate)"},
    {"byte-order mark", [] { return "\xEF\xBB\xBF" + kWater; }, tb::exit_ok, kDone},
    {"tabs everywhere",
     [] {
       // Every line, the first included, gets a tab at both ends, and a lone tab follows the last
       // line end.
       std::string t = "\t";
       return t.append(replaced(replaced(kWater, " ", "\t"), "\n", "\t\n\t"));
     },
     tb::exit_ok, kDone},
    {"crlf", [] { return replaced(kWater, "\n", "\r\n"); }, tb::exit_ok, kDone},
    {"cr only", [] { return replaced(kWater, "\n", "\r"); }, tb::exit_ok, kDone},
    {"chlorobenzene",
     [] {
       return std::string(
           "12\nchlorobenzene\nC 0 1.395 0\nC 1.208 0.6975 0\nC 1.208 -0.6975 0\n"
           "C 0 -1.395 0\nC -1.208 -0.6975 0\nC -1.208 0.6975 0\nCl 0 3.13 0\n"
           "H 2.15 1.24 0\nH 2.15 -1.24 0\nH 0 -2.48 0\nH -2.15 -1.24 0\nH -2.15 1.24 0\n");
     },
     tb::exit_input_rejected,
     " ERROR: input.xyz line 9: \"Cl\" is chlorine, not an element of the model (H, C, N, O)"},
    {"inadmissible lines outlast standard input",
     [] {
       // The inadmissible lines must outnumber the 50 line ends the test sends, or the run would
       // reach the valid H atom.
       std::string t = "1\nt\n";
       for (int i = 0; i < 100; ++i) t += "X 0 0 0\n";
       return t + "H 0 0 0\n";
     },
     tb::exit_stdin_ended, " ERROR: end of standard input while waiting for Enter"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it a failure would not show the case's name.
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

class Hostile : public ::testing::TestWithParam<hostile_case> {};

}  // namespace

TEST_P(Hostile, LoadsOrStopsWithOneClearLine) {
  const hostile_case& c = GetParam();
  scratch dir;
  const std::string text = c.file();
  write_file(dir / "input.xyz", text);
  // The line ends answer each wait for Enter, including the one after a finished relaxation.
  const auto r = run_program(TB_TBRELAX, dir.path(), std::string(50, '\n'));
  const auto lines = lines_of(r.out);
  // Stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(r.status, c.status) << r.out.substr(0, 2000);
  EXPECT_EQ(lines.back().substr(0, c.last.size()), c.last);
  int errors = 0;
  for (const std::string& l : lines) {
    // An empty line fails too, as its substr is "" and not a blank.
    EXPECT_EQ(l.substr(0, 1), " ") << l.substr(0, 100);
    for (char ch : l) {
      // Only printable ASCII may appear, so bytes quoted from the input must have been replaced.
      // The unsigned value also makes the message show 0 to 255.
      const auto u = static_cast<unsigned char>(ch);
      ASSERT_TRUE(u >= 0x20 && u < 0x7f) << "byte " << int(u) << " in: " << l.substr(0, 100);
    }
    // Holds for the huge tokens as well, which have to be cut before they are quoted.
    EXPECT_LT(l.size(), 200u);
    if (l.find("ERROR") != std::string::npos) ++errors;
  }
  EXPECT_EQ(read_file(dir / "input.xyz"), text) << "input.xyz was changed";
  if (c.status == tb::exit_ok) {
    EXPECT_EQ(errors, 0);
    const auto out = lines_of(read_file(dir / "output.xyz"));
    // Every case that succeeds is a form of kWater, so the size is fixed: count, title, three
    // atoms and three closing lines.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], "           3");
    // One blank and a title field of 50 characters, whatever the title's length, even for the one
    // of 10000.
    EXPECT_EQ(out[1].size(), 51u);
    EXPECT_EQ(out[2].substr(0, 2), " O");
  } else {
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(exists(dir / "output.xyz"));
  }
}

// Test names must be unique after the replacement, so two cases may not differ in punctuation
// alone.
INSTANTIATE_TEST_SUITE_P(Files, Hostile, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

namespace {

// A file as other programs write it, and what a user expects from it: the
// title is the first word of line 2, and the atoms are the lines after it.
struct foreign_case {
  const char* file;  // in tests/data/xyz
  // Ends at the first blank, even inside quotes, which is why the Lattice entry stops after 12.0.
  const char* title;
  const char* elements;  // one letter per atom
};

const foreign_case kForeign[] = {
    {"obabel_water.xyz", "water", "OHH"},
    {"obabel_methanol.xyz", "methanol", "COHHHH"},
    {"obabel_glycine.xyz", "glycine", "NCCOOHHHHH"},
    {"obabel_benzene.xyz", "benzene", "CCCCCCHHHHHH"},
    {"ase_water.extxyz", "Properties=species:S:1:pos:R:3", "OHH"},
    {"ase_ethanol.extxyz", "Lattice=\"12.0", "CCOHHHHHH"},
};

void PrintTo(const foreign_case& c, std::ostream* os) { *os << c.file; }

class Foreign : public ::testing::TestWithParam<foreign_case> {};

}  // namespace

// Parses the file a second time with plain stream input and compares the result with what
// read_coord stored.
TEST_P(Foreign, LoadsTheAtomsOfTheFile) {
  const foreign_case& c = GetParam();
  const std::string path = tbtest::data_path(std::string("xyz/") + c.file);
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string count, title;
  std::getline(in, count);
  // Reading both header lines leaves the stream at the first atom, where the loop below continues.
  std::getline(in, title);

  tb::state s;
  tb::read_param(s);
  tbtest::fake_console con;
  ASSERT_TRUE(tb::read_coord(s, con.con, path)) << con.out.str();
  // A warning would wait for Enter and use up console input, so the full 100 characters show there
  // was none.
  EXPECT_EQ(con.in.rdbuf()->in_avail(), 100) << "no warning expected";
  // The stored title is padded to 50 characters: "water" gets 45 blanks. A longer expected title
  // would wrap the unsigned subtraction.
  EXPECT_EQ(s.sssss, std::string(c.title) + std::string(50 - std::strlen(c.title), ' '));
  const std::string elements = c.elements;
  ASSERT_EQ(s.at_count, static_cast<int>(elements.size()));
  ASSERT_EQ(std::stoi(count), s.at_count);
  for (int i = 1; i <= s.at_count; ++i) {
    std::string symbol;
    double x, y, z;
    in >> symbol >> x >> y >> z;
    // Without this, a further column would be read as the next atom's symbol.
    in.ignore(1 << 20, '\n');  // extended files carry more columns
    ASSERT_TRUE(in) << "atom " << i;
    EXPECT_EQ(symbol, elements.substr(static_cast<std::size_t>(i - 1), 1));
    // The leading blank shifts the positions to the type numbers: H 1, C 2, N 3, O 4.
    EXPECT_EQ(s.at_type(i), static_cast<int>(std::string(" HCNO").find(symbol[0]))) << "atom " << i;
    // Compared exactly, since both readers convert the same decimal text.
    EXPECT_EQ(s.x(i), x) << "atom " << i;
    EXPECT_EQ(s.y(i), y) << "atom " << i;
    EXPECT_EQ(s.z(i), z) << "atom " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Foreign, ::testing::ValuesIn(kForeign), [](const auto& info) {
  std::string n = info.param.file;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Both programs write an empty comment line when the molecule has no title.
// The title is read as the first word of the next non-blank line, so the first
// atom line is taken for the title and the count check refuses the file.
TEST(ForeignUntitled, EmptyCommentLineIsRefusedWithTheCountFound) {
  for (const char* file : {"obabel_hcn_untitled.xyz", "ase_acetamide_untitled.xyz"}) {
    scratch dir;
    const std::string text = read_file(tbtest::data_path(std::string("xyz/") + file));
    write_file(dir / "input.xyz", text);
    const auto r = run_program(TB_TBRELAX, dir.path(), "\n");
    // stoi stops at the line end, so this is the declared count; a file declaring 3 must be
    // refused with 2 found.
    const int declared = std::stoi(text);
    EXPECT_EQ(r.status, tb::exit_input_rejected) << file;
    EXPECT_EQ(r.out, kMismatch + "\n" + count_line(declared - 1) + "\n") << file;
    EXPECT_FALSE(exists(dir / "output.xyz"));
  }
}
