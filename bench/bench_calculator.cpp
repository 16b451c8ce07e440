// The public calculator: repeated evaluations of one molecule by one
// calculator, which keeps its work arrays between calls, against a fresh
// calculator for every call (all arrays obtained and released each time);
// and the programs' method against the library's (analytic forces, LAPACK),
// on one thread and on several.
// Usage: tbbench_api [--threads=1,8] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "molecules.hpp"
#include "tbrelax/calculator.hpp"

namespace {

void reuse(benchmark::State& st, const tb::molecule& m, tb::options o) {
  tb::calculator calc(o);
  for (auto _ : st) benchmark::DoNotOptimize(calc.evaluate(m).energy);
  st.counters["atoms"] = static_cast<double>(m.size());
}

void fresh(benchmark::State& st, const tb::molecule& m, tb::options o) {
  for (auto _ : st) {
    tb::calculator calc(o);
    benchmark::DoNotOptimize(calc.evaluate(m).energy);
  }
  st.counters["atoms"] = static_cast<double>(m.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> threads = {1};
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads.clear();
      std::istringstream in(a.substr(10));
      for (std::string t; std::getline(in, t, ',');) threads.push_back(std::stoi(t));
    } else {
      rest.push_back(argv[i]);
    }
  }
  static const std::vector<std::pair<std::string, tb::molecule>> mols = {
      {"octane", tb::read_xyz(TB_EXAMPLES_DIR "/octane.xyz").mol},
      {"C60", tbbench::to_molecule(tbbench::fullerene())},
      {"C33H68", tbbench::to_molecule(tbbench::alkane(33))},
      {"C66H134", tbbench::to_molecule(tbbench::alkane(66))},
      {"C96H24", tbbench::to_molecule(tbbench::flake(4))},
      {"C133H268", tbbench::to_molecule(tbbench::alkane(133))},
  };
  const auto ms = benchmark::kMillisecond;
  for (const auto& [name, m] : mols) {
    for (int t : threads) {
      const std::string suffix = name + "/threads:" + std::to_string(t);
      tb::options programs = tb::programs_method(), library;
      programs.threads = t, library.threads = t;
      // Wall time: the work of several threads is what is measured.
      benchmark::RegisterBenchmark(("programs_method/" + suffix).c_str(), reuse, m, programs)
          ->Unit(ms)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("library_method/" + suffix).c_str(), reuse, m, library)
          ->Unit(ms)
          ->UseRealTime();
      // OpenBLAS on the same threads: faster, but its bits change with the count.
      tb::options blas = library;
      blas.lapack_threads = t;
      if (t > 1)
        benchmark::RegisterBenchmark(("library_method_lapack_threads/" + suffix).c_str(), reuse, m,
                                     blas)
            ->Unit(ms)
            ->UseRealTime();
    }
    if (name == "octane" || name == "C33H68") {
      benchmark::RegisterBenchmark(("evaluate_reuse/" + name).c_str(), reuse, m,
                                   tb::programs_method())
          ->Unit(ms);
      benchmark::RegisterBenchmark(("evaluate_fresh/" + name).c_str(), fresh, m,
                                   tb::programs_method())
          ->Unit(ms);
    }
  }
  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
