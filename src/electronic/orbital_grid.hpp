// Orbitals and the electron density of the model's Slater basis
// (integrals/slater.hpp) on a regular grid of points, for files a viewer
// draws them from.
#pragma once

#include <array>
#include <cstddef>

#include "core/parallel.hpp"
#include "core/state.hpp"

namespace tb {

// The points origin + (i, j, k) spacing (Angstrom) for i < points[0],
// j < points[1], k < points[2]; the value of point (i, j, k) sits at
// (i points[1] + j) points[2] + k (x outermost, as cube files order them).
struct point_grid {
  std::array<double, 3> origin{};
  double spacing = 0;
  std::array<int, 3> points{};
  std::size_t count() const {
    return static_cast<std::size_t>(points[0]) * static_cast<std::size_t>(points[1]) *
           static_cast<std::size_t>(points[2]);
  }
};

// The basis functions of the molecule at a point (Angstrom), into phi (n of
// them, in the order of the orbitals: atom by atom; 1s, or 2s, 2px, 2py, 2pz),
// Angstrom^(-3/2).
void basis_at(const state& s, double x, double y, double z, double* phi);

// The orbital with coefficients c (n, in basis order) at every point of the
// grid, Angstrom^(-3/2), into out (g.count()).
// pool: threads for the planes of the grid (none: one thread); the same bits.
void orbital_on_grid(const state& s, const point_grid& g, const double* c, double* out,
                     thread_pool* pool = nullptr);

// The electron density sum_k f_k psi_k^2 of the orbitals k with f_k > 0
// (coefficients: n x n row by row, element (mu, k); occupations: n) at
// every point, electrons per Angstrom^3, into out (g.count()).
void density_on_grid(const state& s, const point_grid& g, const double* coefficients,
                     const double* occupations, double* out, thread_pool* pool = nullptr);

}  // namespace tb
