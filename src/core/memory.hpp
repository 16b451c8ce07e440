// The memory this process may still have, checked before large work arrays
// are obtained: an allocation under the kernel's overcommit succeeds and the
// pages fail only as they are filled, when the OOM killer ends the process
// (or another) rather than a memory_error this process can report.
#pragma once

#include <cstdint>
#include <string>

namespace tb {

// What is left, in bytes, and the limit that leaves least of each kind.
struct memory_room {
  // Address space: RLIMIT_AS less the mapped size, RLIMIT_DATA less the data.
  double address = -1;  // -1: no limit
  std::string address_limit;
  // Memory that can be filled: the memory cgroups' limits less their use
  // (the file cache they may drop left out), and MemAvailable.
  double resident = -1;  // -1: no limit known
  std::string resident_limit;
};

// The room now, from getrlimit, /proc/self/status, /proc/self/cgroup with the
// cgroup files below /sys/fs/cgroup, and /proc/meminfo.
memory_room memory_room_now();

// The room that the memory cgroups (v1 or v2) leave, from the text of
// /proc/self/cgroup and the cgroup file systems below `root` (normally
// /sys/fs/cgroup): the least of limit - use + inactive file cache over each
// group and the groups above it. Only `resident` and its limit are set.
memory_room cgroup_memory_room(const std::string& proc_self_cgroup, const std::string& root);

// Throws memory_error, naming `what`, the bytes and the limit, when work
// that obtains `obtained` bytes of address space and fills `filled` of them
// (the rest stays untouched) does not fit the room.
void check_memory(const std::string& what, double obtained, double filled,
                  const memory_room& room = memory_room_now());

// How many of `wanted` copies of work of `each` bytes (all filled) fit the
// room, at least one: the copies beyond it are left to fewer threads.
int copies_that_fit(int wanted, double each, const memory_room& room = memory_room_now());

// A byte count as the messages write it: "1152000000 bytes (1.07 GiB)".
std::string bytes_text(double bytes);

}  // namespace tb
