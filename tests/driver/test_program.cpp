// The built tbrelax run in a scratch folder with a pipe on standard input:
// whole-run fixtures byte for byte, and the exit status of every way it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "driver/exit_status.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using tbtest::read_file;
using tbtest::run_program;
using tbtest::scratch;
using tbtest::write_file;

const std::string kEnter(200, '\n');

}  // namespace

TEST(Program, WholeRunsMatchTheirFixturesByteForByte) {
  // Produced by this program; faster code must keep every byte.
  for (const char* name : {"water", "benzene", "hcn", "n2o", "glycine"}) {
    SCOPED_TRACE(name);
    const fs::path fixture = fs::path(TB_DATA_DIR) / "runs" / name;
    scratch dir;
    fs::copy_file(fixture / "input.xyz", dir / "input.xyz");
    const auto r = run_program(TB_TBRELAX, dir.path(), kEnter);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(fixture / "console.txt"));
    EXPECT_EQ(read_file(dir / "output.xyz"), read_file(fixture / "output.xyz"));
    EXPECT_EQ(read_file(dir / "input.xyz"), read_file(fixture / "input.xyz"));
  }
}

TEST(Program, MissingInputFile) {
  scratch dir;
  const auto r = run_program(TB_TBRELAX, dir.path(), kEnter);
  EXPECT_EQ(r.status, tb::exit_input_file);
  EXPECT_EQ(r.out, " ERROR: cannot open input.xyz: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "input.xyz")) << "the program never creates input.xyz";
  EXPECT_FALSE(fs::exists(dir / "output.xyz"));
}

TEST(Program, RejectedInputEndsAfterItsWait) {
  scratch dir;
  write_file(dir / "input.xyz", "3\nt\nH 0 0 0\nH 0 0 1\n");
  const auto r = run_program(TB_TBRELAX, dir.path(), "\n");
  EXPECT_EQ(r.status, tb::exit_input_rejected);
  EXPECT_EQ(r.out,
            " ERROR: Wrong number of atoms in file input.xyz\n"
            "  Number of atoms is:            2\n");
  EXPECT_FALSE(fs::exists(dir / "output.xyz"));
}

TEST(Program, EndOfStandardInputDuringAWarning) {
  scratch dir;
  write_file(dir / "input.xyz", "1\nt\nXe 0 0 0\nH 0 0 0\n");
  const auto r = run_program(TB_TBRELAX, dir.path(), "");
  EXPECT_EQ(r.status, tb::exit_stdin_ended);
  EXPECT_EQ(r.out,
            " WARNING: Inadmissible chemical element: X in input.xyz\n"
            "  You Can use only follow elements: H, C, N, O\n"
            " ERROR: end of standard input while waiting for Enter (feed it a line, e.g. echo | "
            "tbrelax)\n");
}

TEST(Program, EndOfStandardInputAtTheFinalWait) {
  scratch dir;
  write_file(dir / "input.xyz", "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
  const auto r = run_program(TB_TBRELAX, dir.path(), "");
  EXPECT_EQ(r.status, tb::exit_stdin_ended);
  EXPECT_NE(r.out.find(" Optimization complete. Results are listed in output.xyz file\n"
                       " The relaxation is finished. Press any key to continue\n"
                       " ERROR: end of standard input"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "output.xyz"));
}

TEST(Program, BadNumberAndEmptyMolecule) {
  scratch dir;
  write_file(dir / "input.xyz", "1\nt\nH 0 0 x1\n");
  auto r = run_program(TB_TBRELAX, dir.path(), kEnter);
  EXPECT_EQ(r.status, tb::exit_input_file);
  EXPECT_EQ(r.out, " ERROR: input.xyz line 3: \"x1\" is not a number (z coordinate)\n");
  write_file(dir / "input.xyz", "0\nnothing\n");
  r = run_program(TB_TBRELAX, dir.path(), kEnter);
  EXPECT_EQ(r.status, tb::exit_no_atoms);
  EXPECT_NE(r.out.find(" ERROR: input.xyz holds no atoms"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "output.xyz"));
}

TEST(Program, CoincidentAtomsStopBeforeAnyEnergy) {
  scratch dir;
  write_file(dir / "input.xyz", "2\nt\nH 1 1 1\nH 1 1 1\n");
  const auto r = run_program(TB_TBRELAX, dir.path(), kEnter);
  EXPECT_EQ(r.status, tb::exit_input_rejected);
  EXPECT_EQ(r.out, " ERROR: atoms 1 and 2 in input.xyz are at the same position\n");
  EXPECT_FALSE(fs::exists(dir / "output.xyz"));
}

TEST(Program, StandardOutputThatCannotBeWrittenIsNotASuccess) {
  scratch dir;
  write_file(dir / "input.xyz", "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
  write_file(dir / "stdin", kEnter);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0 || !std::freopen("stdin", "r", stdin) ||
        !std::freopen("/dev/full", "w", stdout))
      _exit(127);
    ::execl(TB_TBRELAX, TB_TBRELAX, static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), tb::exit_stdout_failed);
  EXPECT_TRUE(fs::exists(dir / "output.xyz")) << "the result itself is still written";
}
