// The memory the process may have: the memory cgroups (v1 and v2, the groups
// above included, their droppable file cache left out), the address-space
// limits, and the refusals and the copies that fit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "core/memory.hpp"
#include "support/support.hpp"
#include "tbrelax/errors.hpp"

namespace {

using tbtest::scratch;
using tbtest::write_file;
namespace fs = std::filesystem;

// Files of one cgroup folder below root.
void group(const fs::path& dir, const std::string& limit_file, const std::string& limit,
           const std::string& use_file, const std::string& use, const std::string& stat) {
  fs::create_directories(dir);
  write_file(dir / limit_file, limit + "\n");
  write_file(dir / use_file, use + "\n");
  write_file(dir / "memory.stat", stat);
}

}  // namespace

TEST(CgroupMemory, TheLeastRoomOfTheGroupAndThoseAboveIt) {
  scratch root;
  // v1: the job's own group has no limit (2^63 rounded to pages), the one
  // above it 1 GiB with 900 MiB used of which 300 MiB droppable file cache.
  const fs::path v1 = root / "memory";
  group(v1, "memory.limit_in_bytes", "9223372036854771712", "memory.usage_in_bytes", "5000", "");
  group(v1 / "batch", "memory.limit_in_bytes", "1073741824", "memory.usage_in_bytes", "943718400",
        "cache 1\ntotal_inactive_file 314572800\ninactive_file 1\n");
  group(v1 / "batch" / "job", "memory.limit_in_bytes", "9223372036854771712",
        "memory.usage_in_bytes", "1000", "total_inactive_file 0\n");
  const tb::memory_room r1 =
      tb::cgroup_memory_room("9:pids:/x\n4:memory:/batch/job\n0::/\n", root.path().string());
  EXPECT_EQ(r1.resident, 1073741824.0 - (943718400.0 - 314572800.0));
  EXPECT_NE(r1.resident_limit.find("batch/memory.limit_in_bytes"), std::string::npos)
      << r1.resident_limit;

  // v2: memory.max "max" in the leaf, a number above; inactive_file counts.
  scratch unified;
  write_file(unified / "cgroup.controllers", "cpu memory pids\n");
  group(unified / "user", "memory.max", "536870912", "memory.current", "268435456",
        "anon 1\ninactive_file 67108864\n");
  group(unified / "user" / "app", "memory.max", "max", "memory.current", "1", "");
  const tb::memory_room r2 = tb::cgroup_memory_room("0::/user/app\n", unified.path().string());
  EXPECT_EQ(r2.resident, 536870912.0 - (268435456.0 - 67108864.0));
  EXPECT_NE(r2.resident_limit.find("user/memory.max"), std::string::npos) << r2.resident_limit;

  // No limit anywhere, or no memory controller: no room known.
  EXPECT_LT(tb::cgroup_memory_room("0::/user/app\n", root.path().string()).resident, 0);
  EXPECT_LT(tb::cgroup_memory_room("4:memory:/\n", root.path().string()).resident, 0);
  EXPECT_LT(tb::cgroup_memory_room("", unified.path().string()).resident, 0);
  // Use above the limit (a group over its limit, reclaiming) leaves none.
  group(unified / "full", "memory.max", "1000", "memory.current", "5000", "");
  EXPECT_EQ(tb::cgroup_memory_room("0::/full\n", unified.path().string()).resident, 0.0);
}

TEST(CheckMemory, RefusesWorkThatDoesNotFitAndNamesTheLimit) {
  tb::memory_room room;
  room.address = 1000, room.address_limit = "RLIMIT_AS";
  room.resident = 500, room.resident_limit = "MemAvailable of /proc/meminfo";
  const struct {
    double obtained, filled;
    const char* names;  // the limit the message names; nullptr: it fits
  } cases[] = {
      {900, 400, nullptr},        {1000, 500, nullptr},      {1001, 10, "RLIMIT_AS"},
      {900, 501, "MemAvailable"}, {2000, 2000, "RLIMIT_AS"}, {0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.obtained) + " " + std::to_string(c.filled));
    if (!c.names) {
      EXPECT_NO_THROW(tb::check_memory("the work", c.obtained, c.filled, room));
      continue;
    }
    try {
      tb::check_memory("the work", c.obtained, c.filled, room);
      ADD_FAILURE() << "accepted";
    } catch (const tb::memory_error& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("out of memory: the work needs ", 0), 0u) << m;
      EXPECT_NE(m.find(c.names), std::string::npos) << m;
    }
  }
  // No limit known: anything fits.
  EXPECT_NO_THROW(tb::check_memory("the work", 1e30, 1e30, tb::memory_room{}));
  EXPECT_EQ(tb::bytes_text(1152000000.0), "1152000000 bytes (1.07 GiB)");
  EXPECT_EQ(tb::bytes_text(1048576.0), "1048576 bytes (1 MiB)");
}

TEST(CopiesThatFit, AsManyAsTheRoomHoldsAndAtLeastOne) {
  tb::memory_room room;
  room.resident = 1000;
  EXPECT_EQ(tb::copies_that_fit(8, 100, room), 8);
  EXPECT_EQ(tb::copies_that_fit(8, 300, room), 3);
  EXPECT_EQ(tb::copies_that_fit(8, 5000, room), 1);
  room.address = 250;
  EXPECT_EQ(tb::copies_that_fit(8, 100, room), 2);
  EXPECT_EQ(tb::copies_that_fit(1, 5000, room), 1);
  EXPECT_EQ(tb::copies_that_fit(8, 100, tb::memory_room{}), 8);
}

// The room of this process: the available memory at most, and under an
// address-space limit what the limit leaves of it.
TEST(MemoryRoom, FollowsTheLimitsOfThisProcess) {
  const tb::memory_room now = tb::memory_room_now();
  EXPECT_GT(now.resident, 0) << "MemAvailable is read";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map more address space than any such limit";
#endif
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlim_t limit = rlim_t{64} << 30;
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    const tb::memory_room r = tb::memory_room_now();
    // Less than the limit by what is mapped already, and named.
    _exit(r.address > 0 && r.address < static_cast<double>(limit) && r.address_limit == "RLIMIT_AS"
              ? 0
              : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
