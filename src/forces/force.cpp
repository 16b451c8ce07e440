#include "forces/force.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "electronic/blocks.hpp"
#include "forces/analytic.hpp"
#include "forces/rep_force.hpp"

namespace tb {

namespace {

void add_pull(common_var& s, int u, int v, double f) {
  // A pair naming a missing atom is skipped without touching the arrays.
  if (u < 1 || u > s.at_count || v < 1 || v > s.at_count) return;
  const double dx = s.x(v) - s.x(u), dy = s.y(v) - s.y(u), dz = s.z(v) - s.z(u);
  const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (!(d > 1e-10)) return;
  s.fx(v) = s.fx(v) + f * dx / d;
  s.fy(v) = s.fy(v) + f * dy / d;
  s.fz(v) = s.fz(v) + f * dz / d;
  s.fx(u) = s.fx(u) - f * dx / d;
  s.fy(u) = s.fy(u) - f * dy / d;
  s.fz(u) = s.fz(u) - f * dz / d;
}

}  // namespace

int threads_worth(int orbitals, methods how) {
  // From where a count is at least 1.25 times as fast as half as many
  // threads while the processor time stays within 1.5 times one thread's
  // (docs/performance.md, The default threads).
  struct step {
    int from_orbitals, threads;
  };
  static constexpr step own_solver[] = {{800, 8}, {300, 4}, {200, 2}};
  static constexpr step lapack[] = {{600, 4}, {300, 2}};
  for (const step& k : how.solver == eigen_solver::lapack ? std::span<const step>(lapack)
                                                          : std::span<const step>(own_solver))
    if (orbitals >= k.from_orbitals) return k.threads;
  return 1;
}

double evaluation_bytes(int orbitals, int atoms, methods how, int threads, bool vectors) {
  const double n = orbitals, na = atoms;
  double b = evaluation_arrays::bytes(orbitals, how.forces, how.solver, vectors);
  b += how.solver == eigen_solver::lapack
           ? lapack_scratch::bytes(orbitals, orbitals < tiled_order, threads)
           : enonort_scratch::bytes(orbitals);
  if (how.forces == force_method::analytic)  // pair gradients in blocks of about 2^18 pairs
    b += 8.0 * 3.0 * na * std::max(1.0, std::min(na, std::floor(262144.0 / std::max(1.0, na))));
  // Each thread's packs and strips: blocks of the kernels, n x 16 of tred2, the
  // finite-difference strips and coordinates.
  b += std::max(1, threads) * 8.0 * (131072.0 + 64.0 * n + 3.0 * na);
  return b;
}

void force_workspace::shape(int n, force_method f, eigen_solver e) {
  if (arrays.fits(n, f, e, vectors)) return;
  arrays.release();
  arrays.allocate(n, f, e, vectors);
}

namespace {

void force_on(state& s, diagnostics& diag, double& E, evaluation_arrays& w,
              const solver_setup& setup, force_method method) {
  thread_pool* pool = setup.pool;
  const int n = s.wfunc_count;
  if (n >= 1) {
    build_s(s, w.smat, pool);
    build_h(s, w.hmat, w.smat, pool);
  }
  evaluate_energy(s, diag, w, E, setup);
  if (method == force_method::finite_difference) {
    fd_forces(s, w, pool);
  } else {
    analytic_electronic_forces(s, w, pool);
    rep_forces(s, pool);
  }

  const int n_at = s.at_count;
  for (int k = 1; k <= n_at; ++k) s.fx(k) = s.felx(k) + s.frepx(k);
  for (int k = 1; k <= n_at; ++k) s.fy(k) = s.fely(k) + s.frepy(k);
  for (int k = 1; k <= n_at; ++k) s.fz(k) = s.felz(k) + s.frepz(k);
  add_pull(s, s.na1, s.na2, s.ff12);
  add_pull(s, s.na3, s.na4, s.ff34);
  add_pull(s, s.na5, s.na6, s.ff56);
  add_pull(s, s.na7, s.na8, s.ff78);
}

}  // namespace

void force(state& s, diagnostics& diag, double& E, thread_pool* pool) {
  evaluation_arrays w(s.wfunc_count);
  force_on(s, diag, E, w, {eigen_solver::householder_ql, nullptr, nullptr, pool},
           force_method::finite_difference);
  w.release();
}

void force(state& s, diagnostics& diag, double& E, force_workspace& ws, methods how,
           thread_pool* pool) {
  ws.shape(s.wfunc_count, how.forces, how.solver);
  force_on(s, diag, E, ws.arrays,
           {how.solver, &ws.eigen, &ws.lapack, pool, ws.lapack_solve, ws.vectors}, how.forces);
}

}  // namespace tb
