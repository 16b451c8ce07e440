/*
 * Works out how many bytes the process may still map and fill, and measures planned work against
 * that. Limits and usage are read from getrlimit, /proc and the cgroup files, and each candidate
 * goes through one helper that keeps the smallest room with the name of its limit. A source that
 * cannot be read sets no limit rather than raising an error. The checks at the end either throw
 * with that name in the message or reduce a number of copies to what fits.
 */
#include "core/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tbrelax/errors.hpp"

namespace tb {

namespace {

// A small file of /proc or /sys whole (its first 16 KiB), or "" when it
// cannot be read: a plain read, since the check runs once per relaxation and
// should cost little beside one.
std::string small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text(16384, '\0');
  std::size_t got = 0;
  // One read may return less than was asked for, so reading goes on until the end, an error or a
  // full buffer. After an error the bytes read so far are kept.
  for (ssize_t k; got < text.size() && (k = ::read(fd, &text[got], text.size() - got)) > 0;)
    got += static_cast<std::size_t>(k);
  ::close(fd);
  text.resize(got);
  return text;
}

std::string first_line(const std::string& path) {
  std::string t = small_file(path);
  return t.substr(0, t.find('\n'));
}

// The value of "key value" (or "key: value kB") in text of such lines, in
// the file's unit; -1 when absent.
double field_of(const std::string& text, const std::string& key) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    // The key must start the line and be followed by a separator, so "inactive_file" does not
    // match a "total_inactive_file" line. The length test keeps the character after the key inside
    // the line.
    if (end - at > key.size() && text.compare(at, key.size(), key) == 0) {
      const char next = text[at + key.size()];
      double v = -1;
      if ((next == ' ' || next == ':' || next == '\t') &&
          std::sscanf(text.c_str() + at + key.size() + 1, " %lf", &v) == 1)
        return v;
    }
    at = end + 1;
  }
  return -1;
}

double field(const std::string& path, const std::string& key) {
  return field_of(small_file(path), key);
}

// A limit as a number of bytes; -1 for none ("max", or v1's page-rounded 2^63).
double limit_value(const std::string& text) {
  if (text.empty() || text == "max") return -1;
  double v = -1;
  if (std::sscanf(text.c_str(), "%lf", &v) != 1 || v >= 0x1p62) return -1;
  return v;
}

void take_less(double& room, std::string& name, double candidate, const std::string& why) {
  // An exceeded limit leaves 0, since a negative number would read as "no limit". On a tie the
  // limit found first keeps its name.
  if (candidate < 0) candidate = 0;
  if (room < 0 || candidate < room) room = candidate, name = why;
}

}  // namespace

memory_room cgroup_memory_room(const std::string& proc_self_cgroup, const std::string& root) {
  memory_room room;
  std::istringstream lines(proc_self_cgroup);
  for (std::string line; std::getline(lines, line);) {
    // A line such as "5:cpu,memory:/a/b" splits into id "5", controllers "cpu,memory" and path
    // "/a/b".
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    std::string where = line.substr(b + 1);
    bool v1 = false;
    std::string base;
    // The added commas make the search match a whole controller name at either end of the list as
    // well as inside it.
    if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      v1 = true, base = root + "/memory";
    } else if (id == "0" && controllers.empty() &&
               !first_line(root + "/cgroup.controllers").empty()) {
      base = root;
    } else {
      continue;
    }
    // The group and every group above it, up to the root of the hierarchy.
    while (!where.empty() && where.back() == '/') where.pop_back();
    // For "/a/b" this visits "/a/b", "/a" and then "", the root itself. A group with no limit, or
    // without the file, is passed over and the climb goes on.
    for (;;) {
      const std::string dir = base + where;
      const double limit =
          limit_value(first_line(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max")));
      if (limit >= 0) {
        const double used =
            limit_value(first_line(dir + (v1 ? "/memory.usage_in_bytes" : "/memory.current")));
        double cache = field(dir + "/memory.stat", v1 ? "total_inactive_file" : "inactive_file");
        if (cache < 0) cache = 0;
        // With a limit of 1000, usage of 700 and 200 of inactive cache, 500 is left. Usage that
        // cannot be read counts as 0.
        take_less(room.resident, room.resident_limit, limit - (used < 0 ? 0 : used - cache),
                  "the memory limit of its cgroup, " + dir +
                      (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
      }
      if (where.empty()) break;
      where.erase(where.rfind('/'));
    }
  }
  return room;
}

memory_room memory_room_now() {
  memory_room room;
  rlimit as{}, data{};
  const bool as_set = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
  const bool data_set = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
  if (as_set || data_set) {
    const std::string status = small_file("/proc/self/status");
    if (as_set) {
      // The file gives kB. A missing field comes back as -1, so the product is negative and is
      // taken below as nothing mapped.
      const double mapped = field_of(status, "VmSize") * 1024.0;
      take_less(room.address, room.address_limit,
                static_cast<double>(as.rlim_cur) - (mapped > 0 ? mapped : 0), "RLIMIT_AS");
    }
    if (data_set) {
      const double used = field_of(status, "VmData") * 1024.0;
      take_less(room.address, room.address_limit,
                static_cast<double>(data.rlim_cur) - (used > 0 ? used : 0), "RLIMIT_DATA");
    }
  }
  const memory_room groups = cgroup_memory_room(small_file("/proc/self/cgroup"), "/sys/fs/cgroup");
  room.resident = groups.resident, room.resident_limit = groups.resident_limit;
  // Compared after the cgroups' room is in place, so it replaces that only when it is smaller.
  const double available = field("/proc/meminfo", "MemAvailable");
  if (available >= 0)
    take_less(room.resident, room.resident_limit, available * 1024.0,
              "MemAvailable of /proc/meminfo");
  return room;
}

std::string bytes_text(double bytes) {
  char text[80];
  if (bytes >= 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.0f bytes (%.3g GiB)", bytes,
                  bytes / (1024.0 * 1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.0f bytes (%.3g MiB)", bytes, bytes / (1024.0 * 1024));
  return text;
}

void check_memory(const std::string& what, double obtained, double filled,
                  const memory_room& room) {
  // A negative room means no limit and skips the test; a need exactly equal to the room passes.
  if (room.address >= 0 && obtained > room.address)
    throw memory_error("out of memory: " + what + " needs " + bytes_text(obtained) +
                       " of address space, and the process may have " + bytes_text(room.address) +
                       " more (" + room.address_limit + ")");
  if (room.resident >= 0 && filled > room.resident)
    throw memory_error("out of memory: " + what + " needs " + bytes_text(filled) +
                       " of memory, and the process may fill " + bytes_text(room.resident) +
                       " more (" + room.resident_limit + ")");
}

int copies_that_fit(int wanted, double each, const memory_room& room) {
  // Written as !(each > 0) so that a NaN is caught along with zero and negative sizes, before the
  // divisions below.
  if (wanted <= 1 || !(each > 0)) return wanted < 1 ? 1 : wanted;
  double fit = wanted;
  if (room.address >= 0) fit = std::min(fit, std::floor(room.address / each));
  // With 8 wanted, 100 bytes each and 350 left, 3 fit.
  if (room.resident >= 0) fit = std::min(fit, std::floor(room.resident / each));
  return fit < 1 ? 1 : static_cast<int>(fit);
}

}  // namespace tb
