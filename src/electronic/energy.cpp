/*
 * Turns a built overlap matrix and Hamiltonian into a binding energy and density matrices, and
 * manages the arrays this needs. One rule decides which optional arrays exist, and both the
 * allocation and the byte count follow it, so the two agree. The evaluation then looks at what is
 * allocated to decide whether to keep reference copies or ask for eigenvectors.
 */
#include "electronic/energy.hpp"

#include "electronic/occupation.hpp"
#include "electronic/repulsion.hpp"
#include "linalg/copy.hpp"
#include "linalg/density.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

namespace {

// Which arrays a set has.
struct array_set {
  bool copies, vectors;
  int spare;  // dens's columns beyond n
};

// The Householder solver gets the full set whatever the force method or eigenvector request; only
// the other solver's set depends on them.
array_set set_of(int n, force_method f, eigen_solver e, bool eigenvectors) {
  if (e == eigen_solver::householder_ql) return {true, true, 0};
  return {f == force_method::finite_difference, eigenvectors,
          n >= tiled_order ? density_spare_columns : 0};
}

}  // namespace

void evaluation_arrays::allocate(int n, force_method f, eigen_solver e, bool eigenvectors) {
  const array_set set = set_of(n, f, e, eigenvectors);
  // These record what fits() compares later. vectors holds what the set has, not what was asked,
  // so a Householder set also serves requests with eigenvectors.
  forces = f, solver = e, vectors = set.vectors;
  // The difference quotients live only in the rows and columns of the displaced
  // atom: one column strip per orbital (at most 4) and direction (3).
  dhmat.allocate("dhmat", n, 12);
  dsmat.allocate("dsmat", n, 12);
  if (set.vectors) eig_vec.allocate("eig_vec", n, n);
  eig_val.allocate("eig_val", n);
  dens.allocate("dens", n, n + set.spare);
  edens.allocate("edens", n, n);
  hmat.allocate("hmat", n, n);
  if (set.copies) hmat0.allocate("hmat0", n, n);
  smat.allocate("smat", n, n);
  if (set.copies) smat0.allocate("smat0", n, n);
}

double evaluation_arrays::bytes(int n, force_method f, eigen_solver e, bool eigenvectors) {
  const array_set set = set_of(n, f, e, eigenvectors);
  const double nn = n;
  // The 4 are dens, edens, hmat and smat; the 25 columns below are two strips of 12 plus eig_val.
  // A full set at n = 10 with no spare columns takes 8 * (7 * 100 + 25 * 10) = 7600 bytes. Working
  // in double avoids integer overflow of n * n.
  const double matrices = 4.0 + (set.copies ? 2.0 : 0.0) + (set.vectors ? 1.0 : 0.0);
  return 8.0 * (matrices * nn * nn + (25.0 + set.spare) * nn);
}

void evaluation_arrays::release() {
  smat0.release_if_allocated(), smat.release_if_allocated();
  hmat0.release_if_allocated(), hmat.release_if_allocated();
  edens.release_if_allocated(), dens.release_if_allocated();
  eig_val.release_if_allocated(), eig_vec.release_if_allocated();
  dsmat.release_if_allocated(), dhmat.release_if_allocated();
  // Swapping with an empty vector gives up the capacity, which clear() would keep.
  std::vector<double>().swap(pair_gradients);
}

double free_atom_energy(const param& p, int code) {
  const element_info& e = element_of(code);
  return e.s_electrons * p.h(code, 1) + e.p_electrons * p.h(code, 2);
}

void evaluate_energy(state& s, diagnostics& diag, evaluation_arrays& w, double& E,
                     const solver_setup& how) {
  const int n = s.wfunc_count;
  // Comes first so that an impossible electron count throws before any solving and before E is
  // written.
  const occupation occ = fill_occupations(n, s.el_count, s.unpaired);
  if (n >= 1 && w.smat0.allocated()) {
    copy_columns(how.pool, w.smat, w.smat0);
    copy_columns(how.pool, w.hmat, w.hmat0);
  }
  const bool lapack = how.solver == eigen_solver::lapack;
  if (lapack) {
    if (!how.lapack_solve) throw internal_error("the LAPACK solver was asked for but not given");
    // Scratch for this call alone, used when the caller keeps none.
    lapack_scratch own;
    how.lapack_solve(n, occ.doubly, occ.singly, diag, w.eig_val, w.hmat, w.smat, w.dens, w.edens,
                     how.vectors && w.eig_vec.allocated() ? &w.eig_vec : nullptr,
                     how.lapack ? *how.lapack : own, how.pool);
  } else
    enonort(n, diag, w.eig_val, w.hmat, w.smat, w.eig_vec, how.own, how.pool);
  double e_rep = 0.0;
  ener_rep(s, diag, e_rep, how.pool);
  E = e_rep;
  // The band energy, orbitals from the lowest up.
  for (int k = 1; k <= occ.occupied(); ++k) E = E + occ.of(k) * w.eig_val(k);
  // The LAPACK call has already been given dens and edens to fill; the own solver yields only
  // orbitals, so their densities are formed here.
  if (n >= 1 && !lapack)
    fill_density(n, occ.doubly, occ.singly, w.eig_val, w.eig_vec, w.dens, w.edens, 0, how.pool);
  // Each count times its free atom, in the order H, C, N, O.
  const std::int32_t counts[4] = {s.h_count, s.c_count, s.n_count, s.o_count};
  // Indexing by code - 1 relies on the element codes running from 1 to 4 in the order of counts.
  for (int code = el_h; code <= el_o; ++code)
    E = E - static_cast<double>(counts[code - 1]) * free_atom_energy(s, code);
}

}  // namespace tb
