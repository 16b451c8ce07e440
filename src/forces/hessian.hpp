// The Hessian of the total energy at the current geometry (eV/Angstrom^2):
// the electronic part by central differences of the electronic forces, the
// pair repulsion in closed form, their sum symmetrized.
#pragma once

#include <vector>

#include "core/diagnostics.hpp"
#include "core/state.hpp"
#include "forces/force.hpp"

namespace tb {

// Displacement of the central differences: the single-precision value of 1e-4
// held in a double; twice it is exact.
constexpr double hess_delta = 9.999999747378752e-05;

// Fills hesel (not symmetrized), hesrep and hess = sym(hesel + hesrep), with
// row and column 3(i - 1) + a for coordinate a of atom i. Calls force 6N times;
// afterwards x0, y0, z0 hold the coordinates at entry, the coordinates are back
// up to rounding, and the forces belong to the last displaced geometry.
// ws: work arrays kept by the caller for the force calls (or none: each
// call obtains its own, as the programs do).
// pool: threads for the displacements (none: one thread); the same bits.
// dipole_slopes: when given, also the derivative of the dipole moment
// (electronic/properties.hpp) along each coordinate from the same displaced
// geometries, into 3N x 3 row by row (e Angstrom per Angstrom).
void hess_cre(state& s, diagnostics& diag, force_workspace* ws = nullptr,
              thread_pool* pool = nullptr, std::vector<double>* dipole_slopes = nullptr);

// The Hessian by central differences of the analytic forces (electronic and
// repulsive together) into hess, symmetrized unless asked not to: 6N force
// calls, each from the geometry as it stands with one coordinate moved by
// +-hess_analytic_step and then set back exactly. hesel and hesrep are not
// used; the forces left are those of the last displaced geometry.
// dipole_slopes as for hess_cre.
void hess_analytic(state& s, diagnostics& diag, force_workspace& ws,
                   eigen_solver solver = eigen_solver::householder_ql, bool symmetrize = true,
                   thread_pool* pool = nullptr, std::vector<double>* dipole_slopes = nullptr);

// The memory, in bytes, the Hessian of `atoms` atoms fills beyond the force
// calls: the 3N x 3N arrays (hess alone by the analytic forces; hesel, hesrep
// and hess, and the displaced geometries, by hess_cre). Each thread that
// takes displacements has the work arrays of a force call of its own
// (evaluation_bytes); the displacements go to fewer threads where the
// memory would not hold that many.
double hessian_bytes(int atoms, force_method forces);

// The threads the Hessian of the molecule is worth: one a displaced
// coordinate, each with force calls of its own, except for a molecule so
// small that its Hessian is done before threads would have started.
int hessian_threads_worth(const common_var& s);

// The step of hess_analytic (Angstrom). The analytic forces are exact to
// about 1e-12 eV/Angstrom, so the difference's rounding is about 1e-12 / 2h
// (5e-8 eV/Angstrom^2 here) while its truncation, h^2/6 times the third
// derivative of the force, is 4e-8 (water, glycine, N2O: 4e-6 at 1e-4,
// falling as h^2). 1e-5 balances the two; 1e-4 would leave 1e-5 of
// truncation, which a rigid mode turns into a few cm^-1.
constexpr double hess_analytic_step = 1e-5;

// The pair-repulsion part alone, into hesrep (3N x 3N), from the coordinates as
// they stand. hess_cre calls it after its displacements.
void hess_rep(state& s);

// Vector d = R_j - R_i and its length r. With indper(1) non-zero and i != j,
// the shortest of d and its 26 images over the cell vectors (m1 outer, m3
// inner, each -1..1); an image wins only when strictly shorter.
void dxdydz(const common_var& s, double& dx, double& dy, double& dz, double& r, int i, int j);

}  // namespace tb
