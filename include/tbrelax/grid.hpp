// The model's orbitals and electron density on a grid of points, and
// Gaussian cube files of them for a viewer (ASE, VMD, Avogadro, Jmol).
//
// The orbitals are those of one evaluation: evaluate with request::orbitals
// gives their coefficients (electronic_structure::coefficients), in the
// basis of basis_of. Units: Angstrom; orbitals in Angstrom^(-3/2), the
// density in electrons per Angstrom^3; cube_text converts to bohr and
// atomic units, as the format defines them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tbrelax/calculator.hpp"

namespace tb {

// The points origin + (i, j, k) spacing for i < points[0], j < points[1],
// k < points[2]; values on it are stored with k fastest, then j, then i:
// value (i, j, k) at (i points[1] + j) points[2] + k, the order of a cube file.
struct grid {
  std::array<double, 3> origin{};  // Angstrom, the point (0, 0, 0)
  double spacing = 0;              // Angstrom, along x, y and z alike
  std::array<int, 3> points{};
  std::size_t size() const {
    return static_cast<std::size_t>(points[0]) * static_cast<std::size_t>(points[1]) *
           static_cast<std::size_t>(points[2]);
  }
};

// At most this many points in a grid (some 800 MB of values as doubles):
// what a mistyped spacing must not ask of the machine.
inline constexpr std::size_t max_grid_points = 100'000'000;

// The grid of the given spacing whose points enclose every atom with at
// least `margin` on every side (Angstrom). Throws input_error for a spacing
// that is not a positive number or a margin below 0, and memory_error when
// the grid would have more than max_grid_points points.
grid enclosing_grid(const molecule& m, double spacing, double margin = 4.0);

// One orbital, from its n coefficients over basis_of(m.elements()), at every
// point of the grid (Angstrom^(-3/2)). threads: 0 for every processor; the
// same bits for any number. Throws input_error when the sizes do not fit.
std::vector<double> orbital_on_grid(const molecule& m, const grid& g,
                                    std::span<const double> coefficients, int threads = 1);

// The electron density sum_k f_k psi_k^2 of the orbitals (coefficients n x n,
// row by row, as electronic_structure gives them; occupations n) at every
// point, electrons per Angstrom^3.
std::vector<double> density_on_grid(const molecule& m, const grid& g,
                                    std::span<const double> coefficients,
                                    std::span<const double> occupations, int threads = 1);

enum class grid_quantity {
  orbital,  // Angstrom^(-3/2) in, bohr^(-3/2) in the file
  density,  // electrons per Angstrom^3 in, per bohr^3 in the file
};

// The text of a Gaussian cube file of the values (g.size(), in the library's
// units) with the molecule: two comment lines, the atoms and the axes in
// bohr, the values in atomic units in rows of six. Throws input_error when
// the sizes do not fit.
std::string cube_text(const molecule& m, const grid& g, std::span<const double> values,
                      grid_quantity quantity, std::string_view title, std::string_view comment);

}  // namespace tb
