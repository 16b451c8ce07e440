// The built tbrelax run in a scratch folder with a pipe on standard input:
// whole-run fixtures byte for byte, and the exit status of every way it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "driver/exit_status.hpp"
#include "support/support.hpp"
#include "tbrelax/version.hpp"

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

// Threads change no byte: the fixtures again with one, four and eight (the
// test above runs with every processor, the programs' default).
TEST(Program, WholeRunsOnAnyNumberOfThreadsMatchTheirFixtures) {
  for (const char* threads : {"OMP_NUM_THREADS=1", "OMP_NUM_THREADS=4", "OMP_NUM_THREADS=8"})
    for (const char* name : {"water", "hcn", "n2o", "glycine"}) {
      SCOPED_TRACE(std::string(threads) + " " + name);
      const fs::path fixture = fs::path(TB_DATA_DIR) / "runs" / name;
      scratch dir;
      fs::copy_file(fixture / "input.xyz", dir / "input.xyz");
      const auto r = run_program(TB_TBRELAX, dir.path(), kEnter, {.env = {threads}});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, read_file(fixture / "console.txt"));
      EXPECT_EQ(read_file(dir / "output.xyz"), read_file(fixture / "output.xyz"));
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

// A closed pipe: SIGPIPE is ignored, the failed writes make status 8, and the
// relaxation still completes output.xyz.
TEST(Program, AClosedPipeOnStandardOutputIsStatus8) {
  scratch dir;
  write_file(dir / "input.xyz", "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
  write_file(dir / "stdin", kEnter);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0 || !std::freopen("stdin", "r", stdin) ||
        ::dup2(p[1], 1) < 0)
      _exit(127);
    ::execl(TB_TBRELAX, TB_TBRELAX, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[1]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), tb::exit_stdout_failed);
  EXPECT_NE(read_file(dir / "output.xyz").find("Calculated binding energy"), std::string::npos);
}

// Each line reaches a pipe when it is written, not at the final wait: a run
// killed once it has started its first block has already delivered the
// reader's report and "geometry optimization...".
TEST(Program, ProgressReachesAPipeAsItIsWritten) {
  scratch dir;
  fs::copy_file(fs::path(TB_DATA_DIR) / "runs" / "glycine" / "input.xyz", dir / "input.xyz");
  int out[2], in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0)
      _exit(127);
    ::close(out[0]), ::close(in[1]);
    ::execl(TB_TBRELAX, TB_TBRELAX, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]), ::close(in[0]);
  // output.xyz appears at the start of the first block, after the line.
  int st = 0;
  bool ended = false;
  while (!fs::exists(dir / "output.xyz") && !(ended = ::waitpid(pid, &st, WNOHANG) == pid))
    ::usleep(1000);
  ASSERT_FALSE(ended) << "the run ended before its first block";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  std::string got;
  char buf[4096];
  for (ssize_t k; (k = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, k);
  ::close(out[0]), ::close(in[1]);
  EXPECT_NE(got.find(" Coordinates have read successfully\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" geometry optimization...\n"), std::string::npos) << got;
}

TEST(Program, HelpAndVersionTouchNoFile) {
  for (const char* exe : {TB_TBRELAX, TB_TBFREQ}) {
    const std::string name = fs::path(exe).filename().string();
    for (const char* arg : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(name + " " + arg);
      scratch dir;
      const auto r = run_program(exe, dir.path(), "", {.args = {arg}});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out.rfind(name + " " + TBRELAX_VERSION + "\n", 0), 0u) << r.out;
      if (std::string(arg) != "--version") {
        EXPECT_NE(r.out.find("usage: " + name), std::string::npos) << r.out;
      }
      EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing written";
    }
  }
}

TEST(Program, AnyOtherArgumentIsRefusedBeforeAnyFile) {
  const std::vector<std::vector<std::string>> cases = {
      {"input.xyz"}, {"--verbose"}, {"--help", "extra"}, {"-"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    scratch dir;
    write_file(dir / "input.xyz", "2\nH2\nH 0 0 0\nH 0 0 0.74\n");
    const auto r = run_program(TB_TBRELAX, dir.path(), kEnter, {.args = args});
    EXPECT_EQ(r.status, tb::exit_usage);
    const std::string bad = args.size() > 1 ? args[1] : args[0];
    EXPECT_EQ(r.out, " ERROR: tbrelax takes no argument \"" + bad +
                         "\" (it reads input.xyz in the working directory; see tbrelax --help)\n");
    EXPECT_FALSE(fs::exists(dir / "output.xyz"));
  }
}
