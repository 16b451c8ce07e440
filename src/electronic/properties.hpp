// What one evaluation's density matrix P and overlap S say about the
// molecule (the occupations are electronic/energy.hpp's): Mulliken's gross populations
// and charges, Mayer's bond orders, and the dipole moment. Each is read
// from the arrays an energy evaluation leaves (electronic/energy.hpp) and
// costs O(n^2) or less next to the evaluation's O(n^3); nothing here is
// computed unless a caller asks.
#pragma once

#include <array>
#include <vector>

#include "core/parallel.hpp"
#include "core/state.hpp"

namespace tb {

// Mulliken's gross population (PS)_mu,mu of every orbital (1-based vector
// of n), from the density matrix and the overlap (both symmetric, n x n).
// The populations add up to the electron count.
void gross_populations(int n, const rmat& dens, const rmat& smat, std::vector<double>& gross);

// The Mulliken charge of every atom, q_A = Z_A - sum over A's orbitals of
// the gross populations, Z_A the valence of its element (H 1, C 4, N 5,
// O 6); charges[a - 1] for atom a. They add up to zero.
void mulliken_charges(const common_var& s, const std::vector<double>& gross,
                      std::vector<double>& charges);

// The dipole moment (e Angstrom) of the charges at the atoms' positions,
// sum_A q_A (R_A - origin), less the one-centre s-p terms of the density,
// sum_A sum_k 2 P(s_A, p_kA) <2s|x|2p_x>_A e_k (integrals/slater.hpp);
// the two-centre terms are those of the Mulliken approximation, which the
// charges carry. For a neutral molecule the origin changes nothing.
std::array<double, 3> dipole_moment(const state& s, const rmat& dens,
                                    const std::vector<double>& charges,
                                    const std::array<double, 3>& origin);

// The centre of mass of the atoms (Angstrom), weighed with the standard
// atomic masses: the origin of the dipole moment.
std::array<double, 3> centre_of_mass(const common_var& s);

// The dipole moment of the geometry that dens and smat belong to, about its
// centre of mass: the gross populations, the charges and dipole_moment.
std::array<double, 3> dipole_of(const state& s, const rmat& dens, const rmat& smat);

// Mayer's bond order of every pair of atoms no farther apart than `range`
// (Angstrom), B_AB = sum_{mu in A} sum_{nu in B} (PS)_mu,nu (PS)_nu,mu, into
// orders (N x N, row by row, symmetric); pairs farther apart and the
// diagonal are 0. Each (PS) element is one fixed_dot (linalg/dots.hpp) over
// the n orbitals, so the cost is n times the elements of the pairs within
// range, not n^3.
// pool: threads for the pairs (none: one thread); the same bits.
void mayer_bond_orders(const common_var& s, const rmat& dens, const rmat& smat, double range,
                       std::vector<double>& orders, thread_pool* pool = nullptr);

}  // namespace tb
