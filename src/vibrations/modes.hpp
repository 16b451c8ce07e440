// Harmonic vibrational analysis of a Hessian: the mass-weighted Hessian
// diagonalized, wavenumbers in cm^-1, the translations and rotations told
// apart from the vibrations, and the Molden text of the modes.
#pragma once

#include <string>

#include "core/parallel.hpp"
#include "core/state.hpp"

namespace tb {

// cm^-1 for an eigenvalue of 1 eV/(Angstrom^2 u) of the mass-weighted Hessian.
extern const double wavenumber_per_root_ev_a2_u;
// Bohr radius in Angstrom, for the coordinates of the Molden file.
constexpr double bohr_in_angstrom = 0.529177210544;  // CODATA 2022

// Signed wavenumber (cm^-1) of an eigenvalue (eV/(Angstrom^2 u)): an imaginary
// frequency (negative eigenvalue) comes out as a negative number.
double wavenumber(double lambda);

struct harmonic_modes {
  int n = 0;           // 3N
  int n_external = 0;  // translations and rotations: 3, 5 (linear) or 6; 3 for one atom
  rvec lambda;         // eigenvalues, ascending, eV/(Angstrom^2 u)
  rvec wavenumbers;    // cm^-1, signed
  rmat modes;          // orthonormal eigenvectors of the mass-weighted Hessian, by columns
  ivec external;       // 1 where the mode is a translation or rotation, else 0
  rvec overlap;        // weight of each mode in the span of translations and rotations
};

// Diagonalizes hess / sqrt(m_p m_q) (masses from amass) with tred2 and tql2,
// and marks as external the n_external modes with the largest overlap with
// the rigid translations and rotations of the geometry in x0, y0, z0 (where
// hess_cre started). Throws not_finite_error when hess is not finite and
// convergence_error when the eigensolver does not converge.
void analyse_modes(const common_var& s, harmonic_modes& m);

// The text of "frequencies.molden": [Molden Format], [FREQ], [FR-COORD]
// (bohr) and [FR-NORM-COORD] for the vibrations (external modes left out),
// the normal coordinates as unit Cartesian displacements; the vibrations are
// formatted on the pool's threads when there is one.
std::string molden_text(const common_var& s, const harmonic_modes& m, thread_pool* pool = nullptr);

}  // namespace tb
