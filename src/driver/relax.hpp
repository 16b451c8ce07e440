// The relaxation run: parameters, molecule, then steepest descent in blocks of
// 20 steps until the energy gained per atom over a block is below 1e-6 eV.
#pragma once

#include <string>

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "io/console.hpp"

namespace tb {

struct relax_paths {
  std::string input = "input.xyz";
  std::string output = "output.xyz";
};

// Runs the whole program on the model state and returns the exit status.
// Failures of the file layer propagate as exceptions.
// pool: threads for the force calls (none: one thread); the same bits.
int run_relaxation(state& s, console& con, const relax_paths& paths = {},
                   thread_pool* pool = nullptr);

// Counts of a run: force calls and blocks.
struct relax_stats {
  long force_calls = 0;
  long blocks = 0;
};
int run_relaxation(state& s, console& con, const relax_paths& paths, relax_stats& stats,
                   thread_pool* pool = nullptr);
// The same with the threads the molecule is worth, or those requested
// (pool_on_demand), made once it is read.
int run_relaxation(state& s, console& con, const relax_paths& paths, relax_stats& stats,
                   pool_on_demand& threads);

// The descent itself, on a molecule already read (parameters set): blocks of
// 20 steps of s.step times the force, the progress lines, the closing lines
// and the final wait; frees the model state. Returns the exit status.
int relax(state& s, console& con, const std::string& output, relax_stats& stats,
          thread_pool* pool = nullptr);

}  // namespace tb
