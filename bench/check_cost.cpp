// What the run's own checks cost against a relaxation of a 20-atom molecule
// (C6H14): the memory the process may have (once per relaxation and size),
// the idle processors (once per pool), the reader's symbol rule (once per
// file), and the test that an evaluation's results are finite (every call).
// Usage: tbcheck_cost [REPEATS]    (default 2000)
// Prints the mean of each in microseconds, and the relaxations in ms: the
// library's calculator in a loop of steepest descent as tbrelax takes it
// (0.005 Angstrom per eV/Angstrom, to 1e-6 eV per atom over 20 steps).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/elements.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "molecules.hpp"
#include "tbrelax/calculator.hpp"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class F>
double mean_us(int repeats, F&& f) {
  const double t0 = now();
  for (int k = 0; k < repeats; ++k) f();
  return 1e6 * (now() - t0) / repeats;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::vector<std::string> symbols;
  std::vector<double> xyz;
  for (const tbbench::atom& a : tbbench::alkane(6)) {
    symbols.emplace_back(1, a.el);
    xyz.insert(xyz.end(), {a.x, a.y, a.z});
  }
  tb::molecule m(symbols, xyz);

  volatile double sink = 0;
  const double memory = mean_us(repeats, [&] { sink = tb::memory_room_now().resident; });
  const double idle = mean_us(repeats, [&] { sink = tb::idle_processors(); });
  const double symbol = mean_us(repeats * 100, [&] {
    for (const std::string& s : symbols) sink = tb::other_element_of(s) ? 1 : 0;
  });
  tb::calculator calc;
  const tb::result r = calc.evaluate(m);
  const double finite = mean_us(repeats * 100, [&] {
    bool ok = std::isfinite(r.energy);
    for (double f : r.forces) ok = ok && std::isfinite(f);
    sink = ok;
  });

  // The relaxation, as tbrelax runs it, on the library's default method.
  const double t0 = now();
  int calls = 0;
  double e_prev = 0;
  for (bool first = true;; first = false) {
    double e = 0;
    for (int step = 0; step < 20; ++step) {
      const tb::result s = calc.evaluate(m);
      e = s.energy, ++calls;
      for (std::size_t k = 0; k < xyz.size(); ++k) xyz[k] += 0.005 * s.forces[k];
      m.set_positions(xyz);
    }
    if (!first && (e_prev - e) / static_cast<double>(m.size()) < 1e-6) break;
    e_prev = e;
  }
  const double relax_ms = 1e3 * (now() - t0);
  std::printf("C6H14 (20 atoms): a relaxation of %d evaluations took %.1f ms (%.1f us each)\n",
              calls, relax_ms, 1e3 * relax_ms / calls);
  std::printf("memory room (once per relaxation and size): %8.2f us = %.4f%% of it\n", memory,
              100 * memory / (1e3 * relax_ms));
  std::printf("idle processors (once per pool):            %8.2f us = %.4f%%\n", idle,
              100 * idle / (1e3 * relax_ms));
  std::printf("symbol rule (20 records, once per file):    %8.4f us = %.6f%%\n", symbol,
              100 * symbol / (1e3 * relax_ms));
  std::printf("finite results (every evaluation):          %8.4f us = %.4f%% of an evaluation\n",
              finite, 100 * finite / (1e3 * relax_ms / calls));
  return sink > 1e300 ? 1 : 0;
}
