// tbfreq: the Hessian that hess_cre leaves, its harmonic analysis
// (vibrations/modes.hpp) on the console, and the files of tbfreq.
#pragma once

#include <string>

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "io/console.hpp"
#include "vibrations/modes.hpp"

namespace tb {

// The text of "hessian.dat": hess (eV/Angstrom^2), one row a line, %.17g;
// the rows formatted on the pool's threads when there is one.
std::string hessian_text(const common_var& s, thread_pool* pool = nullptr);

// Writes hessian_text(s) to path.
void write_hessian(const common_var& s, const std::string& path = "hessian.dat");

// "frequencies.molden": [Molden Format], [FREQ], [FR-COORD] (bohr) and
// [FR-NORM-COORD] for the vibrations (external modes left out), the
// normal coordinates as unit Cartesian displacements.
void write_molden(const common_var& s, const harmonic_modes& m,
                  const std::string& path = "frequencies.molden");

struct freq_paths {
  std::string input = "input.xyz";
  std::string hessian = "hessian.dat";
  std::string molden = "frequencies.molden";
};

// The whole of tbfreq: read the molecule, build the Hessian, report the
// wavenumbers, write the two files. Returns the exit status; failures of the
// file layer propagate as exceptions. No wait at the end.
// pool: threads for the force calls and the displacements (none: one thread).
int run_freq(state& s, console& con, const freq_paths& paths = {}, thread_pool* pool = nullptr);
// The same with the threads the Hessian is worth, or those requested
// (pool_on_demand), made once the molecule is read.
int run_freq(state& s, console& con, const freq_paths& paths, pool_on_demand& threads);

}  // namespace tb
