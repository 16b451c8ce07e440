// Gaussian cube files: a grid of values with the molecule, in bohr and
// atomic units, the layout that ASE, VMD, Avogadro and Jmol read.
#pragma once

#include <string>
#include <string_view>

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "electronic/orbital_grid.hpp"

namespace tb {

// Bohr radius in Angstrom (CODATA 2022).
constexpr double cube_bohr = 0.529177210544;

// The text of a cube file of the grid's values (g.count(), in the order of
// point_grid, already in atomic units): two comment lines (line breaks in
// them become blanks), the atom count and origin, the three axes (points
// and step in bohr), one line per atom (atomic number, the same as a
// decimal, position in bohr), then for every i and j the values along k in
// rows of six, "%13.5E". pool: threads for the rows; the same text.
std::string cube_text(const common_var& s, const point_grid& g, const double* values,
                      std::string_view title, std::string_view comment,
                      thread_pool* pool = nullptr);

}  // namespace tb
