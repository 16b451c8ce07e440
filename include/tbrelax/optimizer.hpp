// Geometry relaxation of a molecule with a calculator: limited-memory
// quasi-Newton steps over a model Hessian of bonds, angles and torsions made
// from the geometry, under a trust radius (docs/optimizer.md). The same
// molecule and options give the same path, bit for bit, on any number of
// threads.
//
// Units: Angstrom, eV, eV/Angstrom.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tbrelax/calculator.hpp"
#include "tbrelax/relax_options.hpp"

namespace tb {

struct relax_result {
  explicit relax_result(molecule m) : mol(std::move(m)) {}

  molecule mol;                // the last accepted geometry
  double energy = 0;           // eV, there
  std::vector<double> forces;  // N x 3, eV/Angstrom, there (fixed atoms included)
  double max_force = 0;        // eV/Angstrom: the largest on a moving atom
  int steps = 0;               // accepted steps
  int rejected_steps = 0;      // steps undone because they raised the energy
  int force_calls = 0;         // every evaluation: 1 + steps + rejected_steps
  bool converged = false;
  relax_stop reason = relax_stop::converged;
  std::string message;  // why it stopped, with the figures
  // What the calculator found and went on from (each text once), and what the
  // optimizer had to undo.
  std::vector<std::string> warnings;
};

// Relaxes m with calc. Bad options throw input_error before any evaluation
// (check_relax_options); an error of the first evaluation is thrown; an error
// at a later step ends the run with reason evaluation_failed and the last
// accepted geometry. The callback is called after every force call, the
// start included; relax_action::stop ends the run there.
relax_result relax(calculator& calc, const molecule& m, const relax_options& o = {},
                   const relax_callback& callback = {});

}  // namespace tb
