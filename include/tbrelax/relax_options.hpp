// What a geometry relaxation (tbrelax/optimizer.hpp) is asked to do, and what
// it tells its callback each step. Units: Angstrom, eV, eV/Angstrom.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace tb {

// The relaxation has converged at a geometry where every test that is on
// holds at once:
//  - fmax: the largest force on a moving atom (the length of its force
//    vector) is below fmax; always on;
//  - energy_change: the energy changed by less than this in the step that
//    reached the geometry; off when 0;
//  - max_step_length: no atom moved farther than this in that step; off
//    when 0.
// The start geometry has no step behind it: there the force test alone
// decides, so a molecule already relaxed costs one force call.
struct relax_options {
  double fmax = 0.005;          // eV/Angstrom, > 0
  double energy_change = 0;     // eV, >= 0
  double max_step_length = 0;   // Angstrom, >= 0
  int max_steps = 1000;         // accepted steps at most, >= 1
  double trust_radius = 0.3;    // Angstrom: how far an atom may move in the first step, > 0
  double max_trust_radius = 1;  // Angstrom: how far the trust radius may grow, >= trust_radius
  // Atoms (0-based) that do not move: their positions stay the same bits and
  // their forces count in no test.
  std::vector<std::size_t> fixed_atoms;
};

// Throws input_error, naming the option and its value, unless the options
// can be used for a molecule of `atoms` atoms.
void check_relax_options(const relax_options& o, std::size_t atoms);

enum class relax_stop {
  converged,          // the tests of relax_options hold
  step_limit,         // max_steps accepted steps and not converged
  callback,           // the callback asked to stop
  no_progress,        // every step tried raised the energy, down to a trust radius of nothing
  evaluation_failed,  // the calculator threw at a geometry of a step (the message says what)
};
std::string_view to_string(relax_stop s);

// What the callback sees after each force call. Spans are valid during the
// call only.
struct relax_step {
  int step = 0;             // accepted steps so far (0: the start geometry)
  int force_calls = 0;      // force calls so far, this one included
  bool accepted = true;     // false: a trial that raised the energy and was undone
  double energy = 0;        // eV, of the geometry just evaluated
  double max_force = 0;     // eV/Angstrom, the largest on a moving atom there
  double step_length = 0;   // Angstrom: the farthest an atom moved to get there (0 at the start)
  double trust_radius = 0;  // Angstrom: the trust radius for the next step
  std::span<const double> positions;  // N x 3 of the geometry just evaluated, Angstrom
  std::span<const double> forces;     // N x 3, eV/Angstrom
};

enum class relax_action { go_on, stop };
using relax_callback = std::function<relax_action(const relax_step&)>;

}  // namespace tb
