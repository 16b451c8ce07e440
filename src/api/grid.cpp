/*
 * Samples orbitals and electron densities of a molecule on a regular box of points and turns such
 * values into cube text. The functions that take a grid check it first, because its point count
 * sizes the value array, and compare the lengths of the caller's spans before handing on bare
 * pointers that carry no length. Each of them builds a temporary model state from the molecule, so
 * no state, values or threads outlive a call. enclosing_grid makes a box that fits around the
 * atoms, but a caller may bring a grid of its own.
 */
#include "tbrelax/grid.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "api/model_state.hpp"
#include "core/parallel.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "electronic/orbital_grid.hpp"
#include "io/cube.hpp"

namespace tb {

namespace {

point_grid points_of(const grid& g) {
  point_grid p;
  p.origin = g.origin, p.spacing = g.spacing, p.points = g.points;
  return p;
}

// The model state of the molecule's atoms (tables and coordinates).
struct molecule_state {
  state s;
  explicit molecule_state(const molecule& m) {
    read_param(s);
    // False leaves out the 3N x 3N Hessian arrays, which for 100 atoms would hold 90,000 doubles
    // each.
    set_up_molecule(s, m, false);
  }
};

void check_grid(const grid& g) {
  for (int p : g.points)
    if (p < 1) throw input_error("a grid needs at least one point along each axis");
  // Written as a negated test so that a NaN spacing, for which every comparison is false, is
  // refused too.
  if (!(g.spacing > 0.0 && std::isfinite(g.spacing)))
    throw input_error("the grid spacing must be a positive number of Angstrom");
  // Multiplied in double because the product of three ints can overflow: 3000 points along each
  // axis make 2.7e10.
  const double count = static_cast<double>(g.points[0]) * g.points[1] * g.points[2];
  if (count > static_cast<double>(max_grid_points))
    throw memory_error("a grid of " + std::to_string(g.points[0]) + " x " +
                       std::to_string(g.points[1]) + " x " + std::to_string(g.points[2]) +
                       " points is more than the " + std::to_string(max_grid_points) + " allowed");
}

// The vector starts at zero in every point. A failed allocation becomes a memory_error that tells
// the caller the grid's size.
std::vector<double> values_of(const grid& g) {
  try {
    return std::vector<double>(g.size());
  } catch (const std::bad_alloc&) {
    throw memory_error("the values of a grid of " + std::to_string(g.size()) +
                       " points: " + std::to_string(8 * g.size()) + " bytes cannot be had");
  }
}

// A pool for the threads asked for (0: every processor; never more than
// there are processors), or none for one.
std::unique_ptr<thread_pool> pool_of(int threads) {
  if (threads < 0)
    throw input_error("threads must be 0 (every processor) or more, not " +
                      std::to_string(threads));
  const int most = available_processors();
  // With 8 processors, 0 gives 8 threads, 3 gives 3 and 20 gives 8. A result of 1 yields a null
  // pool, which the callers pass on as it is.
  const int k = threads == 0 ? most : std::min(threads, most);
  return k > 1 ? std::make_unique<thread_pool>(k) : nullptr;
}

}  // namespace

// Works axis by axis: the extent of the atoms plus both margins is rounded up to whole steps, and
// the excess is split between the two ends. Atoms from 0 to 1 with margin 0.5 and spacing 0.3 span
// 2.0, which takes 7 steps and 8 points; the axis then runs from -0.55 to 1.55.
grid enclosing_grid(const molecule& m, double spacing, double margin) {
  if (!(spacing > 0.0 && std::isfinite(spacing)))
    throw input_error("the grid spacing must be a positive number of Angstrom, not " +
                      std::to_string(spacing));
  if (!(margin >= 0.0 && std::isfinite(margin)))
    throw input_error("the grid margin must be 0 or more Angstrom, not " + std::to_string(margin));
  grid g;
  g.spacing = spacing;
  const auto xyz = m.positions();
  for (std::size_t a = 0; a < 3; ++a) {
    double lo = xyz[a], hi = xyz[a];
    for (std::size_t i = a; i < xyz.size(); i += 3)
      lo = std::min(lo, xyz[i]), hi = std::max(hi, xyz[i]);
    const double span = (hi - lo) + 2.0 * margin;
    const double steps = std::ceil(span / spacing);
    // Tested in double before the cast, since converting an infinite or too large double to int is
    // undefined. This bounds a single axis; check_grid below bounds the product of all three.
    if (!(steps + 1.0 <= static_cast<double>(max_grid_points)))
      throw memory_error("a grid of spacing " + std::to_string(spacing) + " Angstrom over " +
                         std::to_string(span) + " Angstrom is more than the " +
                         std::to_string(max_grid_points) + " points allowed");
    g.points[a] = static_cast<int>(steps) + 1;
    // Centred on the atoms: the margin is at least `margin` on both sides.
    g.origin[a] = lo - margin - 0.5 * (steps * spacing - span);
  }
  check_grid(g);
  return g;
}

std::vector<double> orbital_on_grid(const molecule& m, const grid& g,
                                    std::span<const double> coefficients, int threads) {
  check_grid(g);
  molecule_state ms(m);
  const auto n = static_cast<std::size_t>(ms.s.wfunc_count);
  // The expected length comes from the model state, so this check has to follow its construction.
  // It stands before values_of so that a wrong call does not allocate the grid.
  if (coefficients.size() != n)
    throw input_error("an orbital of this molecule has " + std::to_string(n) +
                      " coefficients, not " + std::to_string(coefficients.size()));
  std::vector<double> v = values_of(g);
  const auto pool = pool_of(threads);
  // The arguments select the overload that takes a model state, so this is not a recursive call. A
  // null pool means that one thread was asked for or is available.
  tb::orbital_on_grid(ms.s, points_of(g), coefficients.data(), v.data(), pool.get());
  return v;
}

std::vector<double> density_on_grid(const molecule& m, const grid& g,
                                    std::span<const double> coefficients,
                                    std::span<const double> occupations, int threads) {
  check_grid(g);
  molecule_state ms(m);
  const auto n = static_cast<std::size_t>(ms.s.wfunc_count);
  // Coefficients form a full n x n set with one occupation per orbital: for n = 6 that is 36 and 6
  // values.
  if (coefficients.size() != n * n || occupations.size() != n)
    throw input_error("the orbitals of this molecule have " + std::to_string(n * n) +
                      " coefficients and " + std::to_string(n) + " occupations, not " +
                      std::to_string(coefficients.size()) + " and " +
                      std::to_string(occupations.size()));
  std::vector<double> v = values_of(g);
  const auto pool = pool_of(threads);
  tb::density_on_grid(ms.s, points_of(g), coefficients.data(), occupations.data(), v.data(),
                      pool.get());
  return v;
}

std::string cube_text(const molecule& m, const grid& g, std::span<const double> values,
                      grid_quantity quantity, std::string_view title, std::string_view comment) {
  check_grid(g);
  if (values.size() != g.size())
    throw input_error("a grid of " + std::to_string(g.size()) + " points, " +
                      std::to_string(values.size()) + " values");
  molecule_state ms(m);
  // Angstrom^(-3/2) or ^(-3) to the atomic units of bohr.
  const double b = cube_bohr,
               to_au = quantity == grid_quantity::orbital ? b * std::sqrt(b) : b * b * b;
  // The caller's values are read-only, so the scaled ones go into a copy. With b near 0.529 the
  // factor is about 0.385 for an orbital and 0.148 for a density.
  std::vector<double> au(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) au[k] = values[k] * to_au;
  return tb::cube_text(ms.s, points_of(g), au.data(), title, comment);
}

}  // namespace tb
