// "output.xyz" cannot be written: the run stops with one line naming the file
// and the reason and exit status 4, leaves "input.xyz" and any previous
// "output.xyz" as they were, and leaves no temporary file behind.
//
// Tests run as root, where permission bits do not stop a write, so the folder
// is made read-only or full with a small tmpfs mounted in a mount namespace of
// this test process alone; where mounting is not allowed those cases skip.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/exit_status.hpp"
#include "support/support.hpp"

namespace {

namespace fs = tbtest::fs;
using tbtest::read_file;
using tbtest::scratch;
using tbtest::write_file;

// Runs tbrelax in `dir`; its standard input and output live in `io`, since
// `dir` may be read-only or full.
tbtest::run_result run_in(const fs::path& dir, const fs::path& io) {
  return tbtest::run_program(TB_TBRELAX, dir, std::string(10, '\n'), {.io = io});
}

// Mounts made here stay in this process and its children.
bool private_mounts(std::string& why) {
  static int done = -1, err = 0;
  if (done < 0) {
    done = ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    err = errno;
  }
  if (!done) why = std::string("no private mount namespace: ") + std::strerror(err);
  return done;
}

class tmpfs {
 public:
  tmpfs(const fs::path& at, const char* options) : at_(at) {
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  ~tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  tmpfs(const tmpfs&) = delete;
  tmpfs& operator=(const tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// Writes until the file system has no room left.
void fill(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::fwrite("x", 1, 1, f);  // the last partial page
  std::fclose(f);
}

const char* kOld = "previous output.xyz\n";

std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".output.xyz.", 0) == 0)
      v.push_back(e.path().filename().string());
  return v;
}

struct failure_case {
  const char* name;
  bool mount;     // needs a tmpfs on the folder
  bool old_file;  // a previous output.xyz that must survive
  std::function<void(const fs::path& dir, tmpfs* fsys)> prepare;  // after input.xyz is there
  const char* reason;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

const failure_case kCases[] = {
    {"output is a folder", false, false,
     [](const fs::path& dir, tmpfs*) { fs::create_directory(dir / "output.xyz"); },
     "Is a directory"},
    {"read-only folder", true, true,
     [](const fs::path&, tmpfs* fsys) { ASSERT_TRUE(fsys->make_read_only()) << errno; },
     "Read-only file system"},
    {"full folder", true, true, [](const fs::path& dir, tmpfs*) { fill(dir / "filler"); },
     "No space left on device"},
};

class OutputFailure : public ::testing::TestWithParam<failure_case> {};

}  // namespace

TEST_P(OutputFailure, StopsWithOneLineAndLosesNothing) {
  const failure_case& c = GetParam();
  scratch io, dir;
  std::string why;
  std::unique_ptr<tmpfs> fsys;
  if (c.mount) {
    if (!private_mounts(why)) {
      GTEST_SKIP() << why;
    }
    fsys = std::make_unique<tmpfs>(dir.path(), "size=64k");
    if (!fsys->mounted()) {
      GTEST_SKIP() << fsys->why();
    }
  }
  const std::string input = read_file(std::string(TB_EXAMPLES_DIR) + "/water.xyz");
  write_file(dir / "input.xyz", input);
  if (c.old_file) write_file(dir / "output.xyz", kOld);
  c.prepare(dir.path(), fsys.get());
  if (::testing::Test::HasFatalFailure()) return;

  const tbtest::run_result r = run_in(dir.path(), io.path());
  EXPECT_EQ(r.status, tb::exit_output_file) << r.out;
  const std::string last = std::string(" ERROR: cannot write output.xyz: ") + c.reason + "\n";
  ASSERT_GE(r.out.size(), last.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), r.out.size() - last.size() + 1) << "one error line only";

  EXPECT_EQ(read_file(dir / "input.xyz"), input);
  if (c.old_file) {
    EXPECT_EQ(read_file(dir / "output.xyz"), kOld);
  }
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Folders, OutputFailure, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});
