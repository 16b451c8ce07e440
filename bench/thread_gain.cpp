// What threads gain on molecules of every size: evaluations by one calculator
// (work arrays kept) on K threads, wall time and processor time per call,
// the processors that kept busy (processor / wall) and the speed-up over one
// thread measured in the same round. K = 0 is the library's default choice.
// Usage: tbthread_gain [--threads=1,2,4,8,0] [--rounds=5] [--seconds=0.2]
//        [--method=library|programs] [MOLECULE ...]   (default: every size)
// Prints one row per molecule and K: the medians over the rounds, which
// alternate the counts so that the machine's drift touches all of them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "molecules.hpp"
#include "tbrelax/calculator.hpp"

namespace {

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct timing {
  double wall = 0, cpu = 0;  // seconds per call
};

timing measure(tb::calculator& calc, const tb::molecule& m, double budget) {
  calc.evaluate(m);  // the work arrays and the pool, untimed
  const double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  int calls = 0;
  do {
    calc.evaluate(m);
    ++calls;
  } while (calls < 3 || seconds(CLOCK_MONOTONIC) - w0 < budget);
  return {(seconds(CLOCK_MONOTONIC) - w0) / calls,
          (seconds(CLOCK_PROCESS_CPUTIME_ID) - c0) / calls};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = {1, 2, 4, 8, 0};
  int rounds = 5;
  double budget = 0.2;
  bool programs = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::istringstream in(a.substr(10));
      for (std::string t; std::getline(in, t, ',');) threads.push_back(std::stoi(t));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else if (a.rfind("--seconds=", 0) == 0) {
      budget = std::stod(a.substr(10));
    } else if (a == "--method=programs") {
      programs = true;
    } else if (a != "--method=library") {
      names.push_back(a);
    }
  }
  std::map<std::string, tb::molecule> all;
  all.emplace("water", tb::read_xyz(TB_EXAMPLES_DIR "/water.xyz").mol);
  all.emplace("glycine", tb::read_xyz(TB_EXAMPLES_DIR "/glycine.xyz").mol);
  all.emplace("octane", tb::read_xyz(TB_EXAMPLES_DIR "/octane.xyz").mol);
  all.emplace("C60", tbbench::to_molecule(tbbench::fullerene()));
  for (int c : {6, 12, 16, 20, 25, 33, 50, 66, 100, 133}) {
    char name[32];
    std::snprintf(name, sizeof name, "C%dH%d", c, 2 * c + 2);
    all.emplace(name, tbbench::to_molecule(tbbench::alkane(c)));
  }
  if (names.empty())
    names = {"water",  "glycine", "octane",  "C12H26",  "C16H34",   "C20H42",  "C25H52",
             "C33H68", "C60",     "C50H102", "C66H134", "C100H202", "C133H268"};
  std::printf("%-10s %5s %7s %11s %11s %6s %8s\n", "molecule", "n", "threads", "wall ms", "cpu ms",
              "cores", "speed-up");
  for (const std::string& name : names) {
    const auto it = all.find(name);
    if (it == all.end()) {
      std::fprintf(stderr, "tbthread_gain: no molecule %s\n", name.c_str());
      return 2;
    }
    const tb::molecule& m = it->second;
    int n = 0;
    for (tb::element e : m.elements()) n += e == tb::element::H ? 1 : 4;
    std::map<int, std::vector<double>> wall, cpu, gain;
    for (int r = 0; r < rounds; ++r) {
      double one = 0;
      for (int t : threads) {
        tb::options o = programs ? tb::programs_method() : tb::options{};
        o.threads = t;
        tb::calculator calc(o);
        const timing x = measure(calc, m, budget);
        if (t == 1) one = x.wall;
        wall[t].push_back(x.wall), cpu[t].push_back(x.cpu);
        if (one > 0) gain[t].push_back(one / x.wall);
      }
    }
    for (int t : threads) {
      const double w = median(wall[t]), c = median(cpu[t]);
      std::printf("%-10s %5d %7s %11.4f %11.4f %6.2f %8s\n", name.c_str(), n,
                  t == 0 ? "default" : std::to_string(t).c_str(), 1e3 * w, 1e3 * c, c / w,
                  gain[t].empty() ? "" : std::to_string(median(gain[t])).substr(0, 5).c_str());
    }
  }
  return 0;
}
