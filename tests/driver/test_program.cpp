// The built tbrelax run in a scratch folder with a pipe on standard input:
// whole-run fixtures byte for byte, and the exit status of every way it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver/exit_status.hpp"
#include "driver/program.hpp"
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
// test above runs with the programs' own choice).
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

namespace {

// A run that stops, or ends at a wait it cannot have: input.xyz as given
// (none, or a folder of that name), standard input, the exit status, and
// the transcript whole or (ends) its last lines. output.xyz is written only
// where the relaxation itself got to its end.
struct stop_case {
  const char* name;
  enum { file, none, folder } input_kind;
  std::string input;
  std::string stdin_text;
  int status;
  std::string out;
  bool ends = false;
  bool output_written = false;
};

const std::string kNoInput =
    "end of standard input while waiting for Enter (feed it a line, e.g. "
    "echo | tbrelax)\n";
const std::string kFinished =
    " Optimization complete. Results are listed in output.xyz file\n"
    " The relaxation is finished. Press any key to continue\n";
const std::string kWaterXyz = "3\nwater\nO 0 0 0\nH 0 0 0.9572\nH 0.92662721 0 -0.23998721\n";

const stop_case kStops[] = {
    {"missing input file", stop_case::none, "", kEnter, tb::exit_input_file,
     " ERROR: cannot open input.xyz: No such file or directory\n"},
    {"input file is a folder", stop_case::folder, "", "\n", tb::exit_input_file,
     " ERROR: cannot read input.xyz: it is a directory\n"},
    {"rejected input ends after its wait", stop_case::file, "3\nt\nH 0 0 0\nH 0 0 1\n", "\n",
     tb::exit_input_rejected,
     " ERROR: Wrong number of atoms in file input.xyz\n"
     "  Number of atoms is:            2\n"},
    {"coincident atoms stop before any energy", stop_case::file, "2\nt\nH 1 1 1\nH 1 1 1\n", kEnter,
     tb::exit_input_rejected, " ERROR: atoms 1 and 2 in input.xyz are at the same position\n"},
    {"bad number", stop_case::file, "1\nt\nH 0 0 x1\n", kEnter, tb::exit_input_file,
     " ERROR: input.xyz line 3: \"x1\" is not a number (z coordinate)\n"},
    {"empty molecule", stop_case::file, "0\nnothing\n", kEnter, tb::exit_no_atoms,
     " ERROR: input.xyz holds no atoms: there is nothing to relax\n", true},
    {"end of standard input during a warning", stop_case::file, "1\nt\nXe 0 0 0\nH 0 0 0\n", "",
     tb::exit_stdin_ended,
     " WARNING: Inadmissible chemical element: X in input.xyz\n"
     "  You Can use only follow elements: H, C, N, O\n"
     " ERROR: " +
         kNoInput},
    {"end of standard input at the final wait", stop_case::file, "2\nH2\nH 0 0 0\nH 0 0 0.74\n", "",
     tb::exit_stdin_ended, kFinished + " ERROR: " + kNoInput, true, true},
    {"no standard input at all, water", stop_case::file, kWaterXyz, "", tb::exit_stdin_ended,
     kFinished + " ERROR: " + kNoInput, true, true},
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class Stops : public ::testing::TestWithParam<stop_case> {};

}  // namespace

TEST_P(Stops, WithTheirTranscriptAndStatus) {
  const stop_case& c = GetParam();
  scratch dir;
  if (c.input_kind == stop_case::file) write_file(dir / "input.xyz", c.input);
  if (c.input_kind == stop_case::folder) fs::create_directory(dir / "input.xyz");
  const auto r = run_program(TB_TBRELAX, dir.path(), c.stdin_text);
  EXPECT_EQ(r.status, c.status) << r.out;
  if (c.ends) {
    ASSERT_GE(r.out.size(), c.out.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out);
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.input_kind == stop_case::none) {
    EXPECT_FALSE(fs::exists(dir / "input.xyz")) << "the program never creates input.xyz";
  }
  if (c.input_kind == stop_case::file) {
    EXPECT_EQ(read_file(dir / "input.xyz"), c.input) << "input.xyz was changed";
  }
  if (c.output_written) {
    // The geometry of the count's atoms, a blank line, two closing lines.
    const std::string out = read_file(dir / "output.xyz");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::stoi(c.input) + 5);
  } else {
    EXPECT_FALSE(fs::exists(dir / "output.xyz"));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Stops, ::testing::ValuesIn(kStops), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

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

// OMP_NUM_THREADS, where it is a positive count, is the number of threads the
// programs run on, at most the processors they may use; anything else (0)
// leaves the choice to the size of the molecule.
TEST(Program, ThreadsFollowOmpNumThreads) {
  const char* old = std::getenv("OMP_NUM_THREADS");
  const std::string saved = old ? old : "";
  const int all = tb::available_processors();
  const struct {
    const char* value;
    int threads;
  } cases[] = {{"3", std::min(3, all)},
               {"1", 1},
               {"2,1", std::min(2, all)},
               {"4096", all},
               {"100000", all},
               {"99999999999999999999999", all},
               {"0", 0},
               {"-2", 0},
               {"x", 0},
               {"3x", 0},
               {"", 0},
               {nullptr, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("OMP_NUM_THREADS", c.value, 1);
    else
      ::unsetenv("OMP_NUM_THREADS");
    EXPECT_EQ(tb::program_threads(), c.threads);
  }
  if (old)
    ::setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else
    ::unsetenv("OMP_NUM_THREADS");
}

// Threads the system refuses, as a limit on processes (prlimit --nproc) or a
// pids cgroup of a container refuses them: both programs go on with the
// threads they have, down to one, with the transcript and files of a run on
// one thread, and say on standard error what they lacked; none hangs or
// aborts. A count far above the processors runs on the processors.
TEST(Program, ThreadsTheSystemRefusesLeaveTheRunOnThoseItHas) {
  tbtest::pids_cgroup two_tasks(2);
  const struct {
    const char* name;
    int process_limit;
    bool cgroup;
    const char* threads;   // OMP_NUM_THREADS, or none: the programs' own choice
    int short_of_threads;  // the line on standard error: 1, 0, or -1 either (the
                           // default takes no more threads than processors are idle)
  } cases[] = {
      {"no thread beyond the process", 0, false, "OMP_NUM_THREADS=8", 1},
      {"two threads beyond it", 3, false, "OMP_NUM_THREADS=8", 1},
      {"a pids cgroup of two", -1, true, "OMP_NUM_THREADS=8", 1},
      {"a pids cgroup of two, default threads", -1, true, nullptr, -1},
      {"a hundred thousand threads asked for", -1, false, "OMP_NUM_THREADS=100000", 0},
  };
  const auto says_short = [](const tbtest::run_result& r, int expected) {
    if (expected < 0) return true;
    return (r.err.find("of the threads asked for could not be started") != std::string::npos) ==
           (expected == 1);
  };
  const fs::path fixture = fs::path(TB_DATA_DIR) / "runs" / "water";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cgroup && !two_tasks.ok()) {
      std::cerr << "skipped: " << c.name << " (" << two_tasks.why_not() << ")\n";
      continue;
    }
    // LeakSanitizer's check at the exit needs a thread of its own.
    tbtest::run_options opt{.env = {"ASAN_OPTIONS=detect_leaks=0"}};
    if (c.threads) opt.env.push_back(c.threads);
    opt.process_limit = c.process_limit;
    if (c.cgroup) opt.cgroup = two_tasks.path();
    opt.timeout_s = 120;
    // tbrelax: the fixture. Water is worth one thread by default, so the
    // default case asks tbfreq alone.
    if (c.threads) {
      scratch dir;
      fs::copy_file(fixture / "input.xyz", dir / "input.xyz");
      const auto r = run_program(TB_TBRELAX, dir.path(), kEnter, opt);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, read_file(fixture / "console.txt"));
      EXPECT_EQ(read_file(dir / "output.xyz"), read_file(fixture / "output.xyz"));
      EXPECT_TRUE(says_short(r, c.short_of_threads)) << r.err;
    }
    // tbfreq: the bytes of a run on one thread.
    scratch one, limited;
    for (const scratch* d : {&one, &limited})
      fs::copy_file(fs::path(TB_EXAMPLES_DIR) / "glycine.xyz", *d / "input.xyz");
    const auto ref = run_program(TB_TBFREQ, one.path(), "", {.env = {"OMP_NUM_THREADS=1"}});
    ASSERT_EQ(ref.status, 0) << ref.out;
    const auto r = run_program(TB_TBFREQ, limited.path(), "", opt);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, ref.out);
    for (const char* file : {"hessian.dat", "frequencies.molden"})
      EXPECT_TRUE(read_file(limited / file) == read_file(one / file)) << file << " differs";
    EXPECT_TRUE(says_short(r, c.short_of_threads)) << r.err;
  }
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
