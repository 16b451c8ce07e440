/*
 * Runs a steepest-descent relaxation. The shorter overloads only supply what the caller left out,
 * a throwaway statistics object or a wrapped pool, and the last of them reads the molecule and
 * hands it to the descent. The descent alternates force evaluations with moves along the force,
 * and compares energies once per block to decide when to stop.
 */
#include "driver/relax.hpp"

#include <cmath>

#include "driver/exit_status.hpp"
#include "driver/program.hpp"
#include "forces/force.hpp"
#include "io/output.hpp"

namespace tb {

int run_relaxation(state& s, console& con, const relax_paths& paths, thread_pool* pool) {
  relax_stats stats;
  return run_relaxation(s, con, paths, stats, pool);
}

int run_relaxation(state& s, console& con, const relax_paths& paths, relax_stats& stats,
                   thread_pool* pool) {
  pool_on_demand fixed(pool);
  return run_relaxation(s, con, paths, stats, fixed);
}

int run_relaxation(state& s, console& con, const relax_paths& paths, relax_stats& stats,
                   pool_on_demand& threads) {
  if (const int status = read_input(s, con, paths.input)) return status;
  return relax(s, con, paths.output, stats, threads.get(threads_worth(s.wfunc_count, methods{})));
}

int relax(state& s, console& con, const std::string& output, relax_stats& stats,
          thread_pool* pool) {
  constexpr int steps_per_block = 20;
  constexpr double threshold = 1e-6;  // eV per atom over a block

  // Returning here for an empty molecule also keeps the per-atom division below away from zero.
  if (s.at_count == 0) return nothing_to(s, con, "relax");
  check_run_memory(s, "the relaxation", 0.0, pool);

  con.line("geometry optimization...");
  double E = 0.0;
  force(s, con, E, pool);
  // Counts add to what the caller passed in: a run of 3 blocks adds 1 + 3 * 20 = 61 force calls.
  ++stats.force_calls;
  bool written = false;
  const auto not_finite = [&] {
    con.line(written ? "ERROR: the energy is not a finite number; the relaxation stops "
                       "(output.xyz keeps the last geometry written)"
                     : "ERROR: the energy is not a finite number; the relaxation stops "
                       "before output.xyz is written");
    free_state(s);
    return exit_not_finite;
  };
  for (;;) {
    if (!std::isfinite(E)) return not_finite();
    const double e_prev = E;
    wri_crd(s, E, output);
    written = true;
    for (int step = 1; step <= steps_per_block; ++step) {
      force(s, con, E, pool);
      ++stats.force_calls;
      for (int i = 1; i <= s.at_count; ++i) {
        s.x(i) = s.x(i) + s.step * s.fx(i);
        s.y(i) = s.y(i) + s.step * s.fy(i);
        s.z(i) = s.z(i) + s.step * s.fz(i);
      }
    }
    ++stats.blocks;
    con.line(".");
    // Must precede the convergence test: an E of +infinity would make D minus infinity, which is
    // below the threshold and would pass for convergence.
    if (!std::isfinite(E)) return not_finite();
    const double D = (e_prev - E) / static_cast<double>(s.at_count);
    // A rise in energy makes D negative and ends the loop too. With 3 atoms, a drop of 6e-6 eV
    // gives 2e-6 and continues; 1.5e-6 eV gives 5e-7 and stops.
    if (D < threshold) break;
  }
  con.line("Optimization complete. Results are listed in output.xyz file");
  con.line("The relaxation is finished. Press any key to continue");
  con.wait();
  free_state(s);
  return exit_ok;
}

}  // namespace tb
