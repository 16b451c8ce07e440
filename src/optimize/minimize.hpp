// The geometry optimizer on an abstract energy surface: quasi-Newton steps
// (the BFGS inverse in limited-memory form) over the inverse of a model
// Hessian of the current geometry, under a trust radius on the largest atom
// displacement. A step that raises the energy is undone and the trust radius
// shrunk to the minimum of a fit along it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tbrelax/relax_options.hpp"

namespace tb::opt {

// Energy (eV) and forces (N x 3, eV/Angstrom) at positions (N x 3,
// Angstrom); throws tb::error where it cannot.
using evaluator = std::function<void(std::span<const double> positions, double& energy,
                                     std::span<double> forces)>;

struct outcome {
  std::vector<double> positions, forces;  // of the last accepted geometry
  double energy = 0;
  double max_force = 0;  // on a moving atom
  int steps = 0, rejected_steps = 0, force_calls = 0;
  relax_stop reason = relax_stop::converged;
  std::string message;
  std::vector<std::string> warnings;
};

// Relaxes atoms of element codes `codes` (core/elements.hpp) from `start`.
// The options must have passed check_relax_options. An exception of the
// first evaluation or of the callback goes to the caller; a tb::error of a
// later evaluation ends the run (evaluation_failed) at the last geometry
// accepted. A step whose energy or forces are not finite is undone like a
// rise of the energy.
outcome minimize(std::span<const std::int32_t> codes, std::span<const double> start,
                 const relax_options& o, const evaluator& evaluate,
                 const relax_callback& callback = {});

}  // namespace tb::opt
