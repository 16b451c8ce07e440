// Wall time of repeated evaluations of one molecule by one calculator: the
// C++ side of the Python overhead figure of bench/python_relax.py.
// Usage: tbtime_evaluate FILE CALLS ROUNDS [finite_difference|analytic]
//        [householder_ql|lapack] [THREADS]
// Prints the fastest round's seconds per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tbrelax/calculator.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) {
    std::fprintf(stderr, "usage: tbtime_evaluate FILE CALLS ROUNDS [METHOD] [SOLVER] [THREADS]\n");
    return 2;
  }
  try {
    const tb::molecule m = tb::read_xyz(argv[1]).mol;
    const int calls = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    tb::options o;
    if (argc > 4)
      o.forces = std::string(argv[4]) == "analytic" ? tb::force_method::analytic
                                                    : tb::force_method::finite_difference;
    if (argc > 5)
      o.solver = std::string(argv[5]) == "lapack" ? tb::eigen_solver::lapack
                                                  : tb::eigen_solver::householder_ql;
    if (argc > 6) o.threads = std::atoi(argv[6]);
    tb::calculator calc(o);
    volatile double sink = calc.evaluate(m).energy;  // the work arrays, once
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < calls; ++k) sink = calc.evaluate(m).energy;
      const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
      if (dt.count() / calls < best) best = dt.count() / calls;
    }
    (void)sink;
    std::printf("%.9e\n", best);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tbtime_evaluate: %s\n", e.what());
    return 1;
  }
  return 0;
}
