// What the electronic structure costs next to the energy-and-forces call it
// comes from, side by side in one run: evaluate() alone, with the
// properties (bond orders within the default range), and with the bond
// orders of every pair; the Hessian with and without the dipole
// derivatives that give infrared intensities; an orbital and the density
// of C60 on a grid of the command line's default spacing, and its cube text.
// The evaluations compared run in turn within each iteration, timed apart,
// so that the load of a shared machine falls on all alike (the counters).
// properties_share/ times the properties alone, on the arrays of the force
// call just made, beside that call.
// Usage: tbbench_properties [--threads=K] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/model_state.hpp"
#include "core/diagnostics.hpp"
#include "core/parallel.hpp"
#include "core/params.hpp"
#include "electronic/properties.hpp"
#include "forces/force.hpp"
#include "linalg/lapack.hpp"
#include "molecules.hpp"
#include "tbrelax/calculator.hpp"
#include "tbrelax/grid.hpp"

namespace {

int threads = 1;

// The requests one after the other in every iteration, each timed apart,
// so that the load of a shared machine falls on all of them alike: the
// counters are the mean milliseconds of each and their ratios to the first.
void side_by_side(benchmark::State& st, const tb::molecule& m, std::vector<tb::request> whats,
                  std::vector<std::string> names) {
  tb::options o;
  o.threads = threads;
  tb::calculator calc(o);
  std::vector<double> total(whats.size(), 0.0);
  bool reversed = false;
  for (auto _ : st) {
    // Every other iteration in the reverse order: what runs just after
    // another gains or loses nothing by it.
    for (std::size_t j = 0; j < whats.size(); ++j) {
      const std::size_t k = reversed ? whats.size() - 1 - j : j;
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(calc.evaluate(m, whats[k]).energy);
      total[k] +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    reversed = !reversed;
  }
  const double n = static_cast<double>(st.iterations());
  for (std::size_t k = 0; k < whats.size(); ++k) {
    st.counters[names[k] + "_ms"] = total[k] / n;
    if (k > 0) st.counters[names[k] + "_ratio"] = total[k] / total[0];
  }
}

tb::electronic_structure orbitals_of(const tb::molecule& m) {
  tb::request what;
  what.orbitals = true;
  tb::calculator calc;
  return *calc.evaluate(m, what).electronic;
}

void orbital_grid(benchmark::State& st, const tb::molecule& m) {
  const tb::electronic_structure e = orbitals_of(m);
  const std::size_t n = e.orbital_energies.size();
  std::vector<double> homo(n);
  for (std::size_t mu = 0; mu < n; ++mu)
    homo[mu] = e.coefficients[mu * n + static_cast<std::size_t>(e.homo)];
  const tb::grid g = tb::enclosing_grid(m, 0.2, 4.0);
  for (auto _ : st) {
    const std::vector<double> v = tb::orbital_on_grid(m, g, homo, threads);
    benchmark::DoNotOptimize(tb::cube_text(m, g, v, tb::grid_quantity::orbital, "homo", "").size());
  }
  st.counters["points"] = static_cast<double>(g.size());
}

void density_grid(benchmark::State& st, const tb::molecule& m) {
  const tb::electronic_structure e = orbitals_of(m);
  const tb::grid g = tb::enclosing_grid(m, 0.2, 4.0);
  for (auto _ : st) {
    const std::vector<double> v = tb::density_on_grid(m, g, e.coefficients, e.occupations, threads);
    benchmark::DoNotOptimize(
        tb::cube_text(m, g, v, tb::grid_quantity::density, "density", "").size());
  }
  st.counters["points"] = static_cast<double>(g.size());
}

// The force call and then the properties of its arrays, each timed apart in
// every iteration: what the properties cost next to the evaluation they
// come from, without the noise of two whole evaluations' difference.
void properties_share(benchmark::State& st, const tb::molecule& m) {
  tb::state s;
  tb::read_param(s);
  tb::set_default_cell(s);
  tb::set_up_molecule(s, m, false);
  tb::force_workspace ws;
  ws.lapack_solve = tb::lapack_density;
  tb::warning_list found;
  const tb::methods how{tb::force_method::analytic, tb::eigen_solver::lapack};
  std::unique_ptr<tb::thread_pool> pool;
  if (threads > 1) pool = std::make_unique<tb::thread_pool>(threads);
  double force_ms = 0, properties_ms = 0, dipole_ms = 0, E = 0;
  std::vector<double> gross, charges, orders;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    tb::force(s, found, E, ws, how, pool.get());
    const auto t1 = std::chrono::steady_clock::now();
    tb::gross_populations(s.wfunc_count, ws.arrays.dens, ws.arrays.smat, gross);
    tb::mulliken_charges(s, gross, charges);
    benchmark::DoNotOptimize(
        tb::dipole_moment(s, ws.arrays.dens, charges, tb::centre_of_mass(s))[0]);
    tb::mayer_bond_orders(s, ws.arrays.dens, ws.arrays.smat, 4.5, orders, pool.get());
    const auto t2 = std::chrono::steady_clock::now();
    // What each displaced geometry of the Hessian adds for the infrared.
    benchmark::DoNotOptimize(tb::dipole_of(s, ws.arrays.dens, ws.arrays.smat)[0]);
    const auto t3 = std::chrono::steady_clock::now();
    force_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    properties_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    dipole_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["force_ms"] = force_ms / n;
  st.counters["properties_ms"] = properties_ms / n;
  st.counters["properties_share"] = properties_ms / force_ms;
  st.counters["dipole_share"] = dipole_ms / force_ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0)
      threads = std::stoi(a.substr(10));
    else
      rest.push_back(argv[i]);
  }
  static const std::vector<std::pair<std::string, tb::molecule>> mols = {
      {"C60", tbbench::to_molecule(tbbench::fullerene())},
      {"C66H134", tbbench::to_molecule(tbbench::alkane(66))},
      {"C96H24", tbbench::to_molecule(tbbench::flake(4))},
      {"C133H268", tbbench::to_molecule(tbbench::alkane(133))},
  };
  const auto ms = benchmark::kMillisecond;
  tb::request plain, props, every;
  props.properties = every.properties = true;
  every.bond_order_range = std::numeric_limits<double>::infinity();
  for (const auto& [name, m] : mols)
    benchmark::RegisterBenchmark(("properties_share/" + name).c_str(), properties_share, m)
        ->Unit(ms)
        ->UseRealTime();
  for (const auto& [name, m] : mols)
    benchmark::RegisterBenchmark(("properties/" + name).c_str(), side_by_side, m,
                                 std::vector<tb::request>{plain, props, every},
                                 std::vector<std::string>{"plain", "props", "all_pairs"})
        ->Unit(ms)
        ->UseRealTime();
  static const std::vector<std::pair<std::string, tb::molecule>> small = {
      {"glycine", tb::read_xyz(TB_EXAMPLES_DIR "/glycine.xyz").mol},
      {"octane", tb::read_xyz(TB_EXAMPLES_DIR "/octane.xyz").mol},
  };
  tb::request hessian, infrared;
  hessian.hessian = infrared.hessian = true;
  infrared.properties = true;
  for (const auto& [name, m] : small)
    benchmark::RegisterBenchmark(("infrared/" + name).c_str(), side_by_side, m,
                                 std::vector<tb::request>{hessian, infrared},
                                 std::vector<std::string>{"hessian", "with_dipoles"})
        ->Unit(ms)
        ->UseRealTime();
  const tb::molecule& c60 = mols[0].second;
  benchmark::RegisterBenchmark("cube_orbital/C60", orbital_grid, c60)->Unit(ms)->UseRealTime();
  benchmark::RegisterBenchmark("cube_density/C60", density_grid, c60)->Unit(ms)->UseRealTime();
  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
