// The relaxation run: parameters, molecule, then steepest descent in blocks of
// 20 steps until the energy gained per atom over a block is below 1e-6 eV.
#pragma once

#include <string>

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

struct relax_paths {
  std::string input = "input.xyz";
  std::string output = "output.xyz";
};

// Runs the whole program on the model state and returns the exit status.
// Failures of the file layer propagate as run_error.
int run_relaxation(state& s, console& con, const relax_paths& paths = {});

// Counts calls of force in a run (for the tests of the driver's rhythm).
struct relax_stats {
  long force_calls = 0;
  long blocks = 0;
};
int run_relaxation(state& s, console& con, const relax_paths& paths, relax_stats& stats);

}  // namespace tb
