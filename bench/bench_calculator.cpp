// The public calculator: repeated evaluations of one molecule by one
// calculator, which keeps its work arrays between calls, against a fresh
// calculator for every call (all arrays obtained and released each time).
// Usage: tbbench_api [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "molecules.hpp"
#include "tbrelax/calculator.hpp"

namespace {

tb::molecule from(const std::vector<tbbench::atom>& atoms) {
  std::vector<std::string> symbols;
  std::vector<double> xyz;
  for (const tbbench::atom& a : atoms) {
    symbols.emplace_back(1, a.el);
    xyz.insert(xyz.end(), {a.x, a.y, a.z});
  }
  return tb::molecule(symbols, xyz);
}

void reuse(benchmark::State& st, const tb::molecule& m) {
  tb::calculator calc;
  for (auto _ : st) benchmark::DoNotOptimize(calc.evaluate(m).energy);
  st.counters["atoms"] = static_cast<double>(m.size());
}

void fresh(benchmark::State& st, const tb::molecule& m) {
  for (auto _ : st) {
    tb::calculator calc;
    benchmark::DoNotOptimize(calc.evaluate(m).energy);
  }
  st.counters["atoms"] = static_cast<double>(m.size());
}

}  // namespace

int main(int argc, char** argv) {
  const tb::molecule octane = tb::read_xyz(TB_EXAMPLES_DIR "/octane.xyz").mol;
  const tb::molecule chain = from(tbbench::alkane(33));  // 101 atoms, 200 orbitals
  for (const auto& [name, m] : {std::pair{"octane", &octane}, std::pair{"C33H68", &chain}}) {
    benchmark::RegisterBenchmark((std::string("evaluate_reuse/") + name).c_str(), reuse, *m)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("evaluate_fresh/") + name).c_str(), fresh, *m)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
