/*
 * Computes energy and forces directly, with whole matrices and plain loops. force builds the
 * overlap and Hamiltonian matrices, and evaluate_energy saves them as smat0 and hmat0, solves for
 * the orbitals through enonort and fills dens and edens. Each atom is then moved along each axis,
 * its matrix blocks are rebuilt, and contract turns the differences from the saved matrices into a
 * force. The arrays object carries all of this between the steps, so evaluate_energy must run
 * before any displacement.
 */
#include "support/oracle.hpp"

#include <algorithm>
#include <cmath>

#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "electronic/repulsion.hpp"
#include "forces/rep_force.hpp"

namespace tbtest::oracle {

arrays::arrays(int n) {
  dhmat.allocate("dhmat", n, n);
  dsmat.allocate("dsmat", n, n);
  eig_vec.allocate("eig_vec", n, n);
  eig_val.allocate("eig_val", n);
  dens.allocate("dens", n, n);
  edens.allocate("edens", n, n);
  hmat.allocate("hmat", n, n);
  hmat0.allocate("hmat0", n, n);
  smat.allocate("smat", n, n);
  smat0.allocate("smat0", n, n);
}

// Householder reduction of a symmetric matrix to tridiagonal form. Only the lower triangle of z is
// read. On return d holds the diagonal, e(2..n) the subdiagonal with e(1) = 0, and z the
// orthogonal transformation that tql2 needs as its starting vectors.
void tred2(int /*nm*/, int n, tb::rvec& d, tb::rvec& e, tb::rmat& z) {
  if (n < 1) return;
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    double h = 0.0, scale = 0.0;
    if (l >= 2)
      for (int k = 1; k <= l; ++k) scale = scale + std::fabs(z(i, k));
    // Nothing to eliminate in this row. The zero left in d(i) tells the accumulation below to skip
    // the reflection.
    if (l < 2 || scale == 0.0) {
      e(i) = z(i, l);
      d(i) = h;
      continue;
    }
    // Scaling keeps the squares summed in h from overflowing or vanishing.
    for (int k = 1; k <= l; ++k) {
      z(i, k) = z(i, k) / scale;
      h = h + z(i, k) * z(i, k);
    }
    double f = z(i, l);
    // g takes the sign opposite to f, so f - g cannot cancel. For the row (3, 4), scale is 7, h is
    // 25/49, f is 4/7 and g is -5/7, which gives e(i) = -5. Below, h becomes 45/49, half the
    // squared length of the reflection vector (3/7, 9/7).
    double g = -std::copysign(std::sqrt(h), f);
    e(i) = scale * g;
    h = h - f * g;
    z(i, l) = f - g;
    f = 0.0;
    for (int j = 1; j <= l; ++j) {
      // Column i keeps the vector divided by scale * h, while row i is later multiplied by scale.
      // Their product in the accumulation is then free of scale.
      z(j, i) = z(i, j) / (scale * h);
      g = 0.0;
      // Element of A u, from the lower triangle only.
      for (int k = 1; k <= j; ++k) g = g + z(j, k) * z(i, k);
      for (int k = j + 1; k <= l; ++k) g = g + z(k, j) * z(i, k);
      e(j) = g / h;
      f = f + e(j) * z(i, j);
    }
    // Half the projection of A u / h on u. Subtracting it from e lets one symmetric rank-two
    // update apply the reflection from both sides.
    const double hh = f / (h + h);
    // Reduced matrix.
    for (int j = 1; j <= l; ++j) {
      f = z(i, j);
      g = e(j) - hh * f;
      // The loop over k needs e(1..j) already corrected, so e(j) must be stored before row j is
      // updated.
      e(j) = g;
      for (int k = 1; k <= j; ++k) z(j, k) = z(j, k) - f * e(k) - g * z(i, k);
    }
    for (int k = 1; k <= l; ++k) z(i, k) = scale * z(i, k);
    d(i) = h;
  }
  d(1) = 0.0;
  e(1) = 0.0;
  // Accumulate the transformations.
  for (int i = 1; i <= n; ++i) {
    const int l = i - 1;
    // d(i) still holds h from the reduction here; it becomes the diagonal element only after this
    // test.
    if (d(i) != 0.0) {
      for (int j = 1; j <= l; ++j) {
        double g = 0.0;
        for (int k = 1; k <= l; ++k) g = g + z(i, k) * z(k, j);
        for (int k = 1; k <= l; ++k) z(k, j) = z(k, j) - g * z(k, i);
      }
    }
    d(i) = z(i, i);
    // Row and column i become those of the unit matrix, ready for the next larger reflection.
    z(i, i) = 1.0;
    for (int j = 1; j <= l; ++j) {
      z(i, j) = 0.0;
      z(j, i) = 0.0;
    }
  }
}

// QL iteration with shifts on the tridiagonal matrix from tred2. On success d holds the
// eigenvalues in ascending order, the columns of z are the matching vectors, and e is destroyed.
// If an eigenvalue does not converge, ierr is its index and d is left unsorted.
void tql2(int /*nm*/, int n, tb::rvec& d, tb::rvec& e, tb::rmat& z, int& ierr) {
  constexpr double machep = 2.220446049250313e-16;  // 2^-52
  ierr = 0;
  if (n <= 1) return;
  // After the move e(i) couples i with i + 1, and the free last place takes the zero that ends the
  // block search.
  for (int i = 2; i <= n; ++i) e(i - 1) = e(i);
  double f = 0.0, b = 0.0;
  e(n) = 0.0;
  for (int l = 1; l <= n; ++l) {
    int j = 0;
    const double h0 = machep * (std::fabs(d(l)) + std::fabs(e(l)));
    // The threshold only grows, so an off-diagonal element is judged against the largest magnitude
    // met so far.
    if (b < h0) b = h0;
    // End of the unreduced block. e(n) = 0 ends every search, except when the
    // values are NaN: then the search stops at n rather than run past it.
    int m = l;
    while (m < n && !(std::fabs(e(m)) <= b)) ++m;
    if (m != l) {
      do {
        // A NaN never passes the convergence test of this loop, so the limit of 50 sweeps is also
        // what ends it then.
        if (j == 50) {
          ierr = l;
          return;
        }
        ++j;
        // Shift: the eigenvalue of the leading 2 x 2 block nearer to d(l).
        const int l1 = l + 1;
        const double g = d(l);
        double p = (d(l1) - g) / (2.0 * e(l));
        double r = std::sqrt(p * p + 1.0);
        // Giving r the sign of p makes the two add, so the divisor is at least 1 in magnitude.
        // With d(l) = 1, d(l1) = 4 and e(l) = 2, p is 0.75, r is 1.25 and h is 0; the block's
        // eigenvalues are 0 and 5.
        const double h = g - e(l) / (p + std::copysign(r, p));
        for (int i = l; i <= n; ++i) d(i) = d(i) - h;
        // f sums the shifts taken off the diagonal; it is added back once d(l) has converged.
        f = f + h;
        // QL sweep.
        p = d(m);
        double c = 1.0, s = 0.0;
        for (int i = m - 1; i >= l; --i) {
          const double gg = c * e(i);
          const double hh = c * p;
          // Dividing the smaller magnitude by the larger keeps the ratio within 1, so its square
          // cannot overflow.
          if (std::fabs(p) < std::fabs(e(i))) {
            c = p / e(i);
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * e(i) * r;
            s = 1.0 / r;
            c = c * s;
          } else {
            c = e(i) / p;
            r = std::sqrt(c * c + 1.0);
            e(i + 1) = s * p * r;
            s = c / r;
            c = 1.0 / r;
          }
          p = c * d(i) - s * gg;
          d(i + 1) = hh + s * (c * gg + s * d(i));
          // The same rotation goes into vectors i and i + 1. The column pointers count from 0,
          // unlike the element access.
          double* zi = z.col(i);
          double* zi1 = z.col(i + 1);
          for (int k = 0; k < n; ++k) {
            const double t = zi1[k];
            zi1[k] = s * zi[k] + c * t;
            zi[k] = c * zi[k] - s * t;
          }
        }
        e(l) = s * p;
        d(l) = c * p;
      } while (!(std::fabs(e(l)) <= b));
    }
    d(l) = d(l) + f;
  }
  // Selection sort, ascending; of equal values the lowest index wins.
  for (int i = 1; i <= n - 1; ++i) {
    int k = i;
    double p = d(i);
    for (int jj = i + 1; jj <= n; ++jj)
      if (d(jj) < p) {
        k = jj;
        p = d(jj);
      }
    if (k != i) {
      d(k) = d(i);
      d(i) = p;
      // Each vector must move with its eigenvalue.
      double* zi = z.col(i);
      double* zk = z.col(k);
      for (int jj = 0; jj < n; ++jj) {
        const double t = zi[jj];
        zi[jj] = zk[jj];
        zk[jj] = t;
      }
    }
  }
}

// Solves H C = S C E by way of X = U s^(-1/2), which turns it into an ordinary symmetric problem.
// smat serves as workspace for U and then X, and is restored at the end.
void enonort(const tb::common_var& s, tb::diagnostics& con, tb::rvec& eig_val, tb::rmat& hmat,
             tb::rmat& smat, tb::rmat& eig_vec) {
  const int n = s.wfunc_count;
  if (n < 1) return;
  tb::rmat s_saved("s_saved", n, n), h_saved("h_saved", n, n);
  tb::rmat h_ortho("h_ortho", n, n), hx_work("hx_work", n, n);
  tb::rvec offdiag("offdiag", n);
  std::copy(smat.data(), smat.data() + smat.count(), s_saved.data());
  std::copy(hmat.data(), hmat.data() + hmat.count(), h_saved.data());

  int ierr = 0;
  oracle::tred2(n, n, eig_val, offdiag, smat);
  oracle::tql2(n, n, eig_val, offdiag, smat, ierr);
  for (int k = 1; k <= n; ++k) {
    // The report comes before the sign change, so it carries the eigenvalue as found; the
    // calculation goes on with its magnitude.
    if (eig_val(k) < 0.0) {
      con.overlap_not_positive(k, eig_val(k));
      eig_val(k) = -eig_val(k);
    } else if (eig_val(k) == 0.0) {
      con.overlap_not_positive(k, eig_val(k));
    }
  }
  // X = U diag(s)^(-1/2), in place.
  for (int k = 1; k <= n; ++k) {
    const double q = std::sqrt(std::fabs(eig_val(k)));
    for (int i = 1; i <= n; ++i) smat(i, k) = smat(i, k) / q;
  }
  const tb::rmat& X = smat;
  // hx_work = H X.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + hmat(j, k) * X(k, i);
      hx_work(j, i) = t;
    }
  // H' = X^T (H X), upper triangle, then mirrored.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + X(k, i) * hx_work(k, j);
      h_ortho(i, j) = t;
    }
  // tred2 reads the lower triangle, which the product above did not fill.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) h_ortho(j, i) = h_ortho(i, j);

  // The overlap eigenvalues are already worked into X, so eig_val is free to take the orbital
  // energies.
  oracle::tred2(n, n, eig_val, offdiag, h_ortho);
  oracle::tql2(n, n, eig_val, offdiag, h_ortho, ierr);
  // C = X Y.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      double t = 0.0;
      for (int k = 1; k <= n; ++k) t = t + X(i, k) * h_ortho(k, j);
      eig_vec(i, j) = t;
    }
  std::copy(h_saved.data(), h_saved.data() + h_saved.count(), hmat.data());
  std::copy(s_saved.data(), s_saved.data() + s_saved.count(), smat.data());
}

// E is the repulsion plus the occupied orbital energies, less a fixed amount per atom.
void evaluate_energy(tb::state& s, tb::diagnostics& con, arrays& w, double& E) {
  const int n = s.wfunc_count;
  if (n >= 1) {
    std::copy(w.smat.data(), w.smat.data() + w.smat.count(), w.smat0.data());
    std::copy(w.hmat.data(), w.hmat.data() + w.hmat.count(), w.hmat0.data());
  }
  oracle::enonort(s, con, w.eig_val, w.hmat, w.smat, w.eig_vec);
  double e_rep = 0.0;
  tb::ener_rep(s, con, e_rep);
  E = e_rep;
  if (n >= 1) {
    w.dens.fill(0.0);
    w.edens.fill(0.0);
  }
  tb::rmat& C = w.eig_vec;
  // Pairs from the lowest orbital, then the unpaired electrons one to an orbital.
  const int unpaired = s.unpaired >= 0 ? s.unpaired : s.el_count % 2;
  // With 7 electrons and unpaired negative, the parity gives 3 pairs and 1 single. With 8
  // electrons and unpaired = 2 there are 3 pairs and 2 singles, so orbitals 4 and 5 hold one each.
  int pairs = (s.el_count - unpaired) / 2, singles = unpaired, k = 1;
  while (pairs + singles >= 1) {
    const bool two = pairs >= 1;
    const double occ = two ? 2.0 : 1.0;
    const double ek = w.eig_val(k);
    E = E + occ * ek;
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        const double p = two ? 2.0 * C(i, k) * C(j, k) : C(i, k) * C(j, k);
        w.dens(i, j) = w.dens(i, j) + p;
        w.edens(i, j) = w.edens(i, j) + p * ek;
      }
    (two ? pairs : singles) -= 1;
    ++k;
  }
  // With h_count = 2 and o_count = 1 these four lines take off 2 h(1,1) + 2 h(4,1) + 4 h(4,2).
  E = E - static_cast<double>(s.h_count) * s.h(1, 1);
  E = E - static_cast<double>(s.c_count) * (2 * s.h(2, 1) + 2 * s.h(2, 2));
  E = E - static_cast<double>(s.n_count) * (2 * s.h(3, 1) + 3 * s.h(3, 2));
  E = E - static_cast<double>(s.o_count) * (2 * s.h(4, 1) + 4 * s.h(4, 2));
}

namespace {

// Both the displacement and the division in contract use this step, so they must change together.
constexpr double fd_step = 1e-7;

// Recomputes just the blocks that involve atom a, its own diagonal block included. Pairs with i <=
// j suffice because the mirror fills the other triangle. The offsets are running orbital counts:
// atoms with 4, 1 and 1 orbitals start at 1, 5 and 6.
void rebuild_atom(const tb::state& s, arrays& w, int a) {
  const int n_at = s.at_count;
  auto each_pair = [&](auto&& fn) {
    int oi = 1;
    for (int i = 1; i <= n_at; ++i) {
      int oj = 1;
      for (int j = 1; j <= n_at; ++j) {
        if (i <= j && (i == a || j == a)) fn(i, j, oi, oj);
        oj += tb::norb(s.at_type(j));
      }
      oi += tb::norb(s.at_type(i));
    }
  };
  each_pair([&](int i, int j, int oi, int oj) { tb::s_block(s, w.smat, i, j, oi, oj); });
  tb::mirror_upper(w.smat);
  // h_block takes smat as input, so the overlap must be rebuilt and mirrored first.
  each_pair([&](int i, int j, int oi, int oj) { tb::h_block(s, w.hmat, w.smat, i, j, oi, oj); });
  tb::mirror_upper(w.hmat);
}

double contract(arrays& w, int n) {
  for (int l = 1; l <= n; ++l)
    for (int k = 1; k <= n; ++k) {
      w.dsmat(k, l) = (w.smat(k, l) - w.smat0(k, l)) / fd_step;
      w.dhmat(k, l) = (w.hmat(k, l) - w.hmat0(k, l)) / fd_step;
    }
  double A = 0.0;
  for (int l = 1; l <= n; ++l)
    for (int k = 1; k <= n; ++k) A = A + w.dhmat(k, l) * w.dens(k, l);
  double B = 0.0;
  for (int l = 1; l <= n; ++l)
    for (int k = 1; k <= n; ++k) B = B + w.dsmat(k, l) * w.edens(k, l);
  // The energy changes by dens * dH - edens * dS, and the force is minus that.
  return B - A;
}

// Adds equal and opposite forces along the line from u to v; a positive f drives the atoms apart.
// For u at the origin, v at (3, 4, 0) and f = 10, v gets (6, 8, 0) and u gets (-6, -8, 0). An
// index outside 1..at_count, such as 0, turns the pull off.
void add_pull(tb::common_var& s, int u, int v, double f) {
  if (u < 1 || u > s.at_count || v < 1 || v > s.at_count) return;
  const double dx = s.x(v) - s.x(u), dy = s.y(v) - s.y(u), dz = s.z(v) - s.z(u);
  const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
  // Coincident atoms define no direction; the negated test also stops on NaN.
  if (!(d > 1e-10)) return;
  s.fx(v) = s.fx(v) + f * dx / d;
  s.fy(v) = s.fy(v) + f * dy / d;
  s.fz(v) = s.fz(v) + f * dz / d;
  s.fx(u) = s.fx(u) - f * dx / d;
  s.fy(u) = s.fy(u) - f * dy / d;
  s.fz(u) = s.fz(u) - f * dz / d;
}

}  // namespace

void force(tb::state& s, tb::diagnostics& con, double& E, arrays& w) {
  const int n = s.wfunc_count;
  if (n >= 1) {
    tb::build_s(s, w.smat);
    tb::build_h(s, w.hmat, w.smat);
  }
  oracle::evaluate_energy(s, con, w, E);

  const int n_at = s.at_count;
  for (int a = 1; a <= n_at; ++a) s.frepx(a) = 0.0, s.frepy(a) = 0.0, s.frepz(a) = 0.0;
  for (int a = 1; a <= n_at; ++a) {
    // Clears the blocks left displaced by the previous atom. Once per atom is enough, since each
    // axis rewrites the same blocks.
    if (n >= 1) {
      std::copy(w.smat0.data(), w.smat0.data() + w.smat0.count(), w.smat.data());
      std::copy(w.hmat0.data(), w.hmat0.data() + w.hmat0.count(), w.hmat.data());
    }
    tb::rvec* coord[3] = {&s.x, &s.y, &s.z};
    tb::rvec* fel[3] = {&s.felx, &s.fely, &s.felz};
    for (int c = 0; c < 3; ++c) {
      tb::rvec& q = *coord[c];
      const double moved = q(a) + fd_step;
      q(a) = moved;
      rebuild_atom(s, w, a);
      (*fel[c])(a) = n >= 1 ? contract(w, n) : 0.0;
      // Not always the starting value to the last bit, and later steps see the result. Restoring a
      // saved copy instead could change the bits that the fast path is compared with.
      q(a) = moved - fd_step;
    }
    tb::add_rep_force(s, a);
  }

  // These lines assign the totals, so the pulls must be added after them.
  for (int k = 1; k <= n_at; ++k) s.fx(k) = s.felx(k) + s.frepx(k);
  for (int k = 1; k <= n_at; ++k) s.fy(k) = s.fely(k) + s.frepy(k);
  for (int k = 1; k <= n_at; ++k) s.fz(k) = s.felz(k) + s.frepz(k);
  add_pull(s, s.na1, s.na2, s.ff12);
  add_pull(s, s.na3, s.na4, s.ff34);
  add_pull(s, s.na5, s.na6, s.ff56);
  add_pull(s, s.na7, s.na8, s.ff78);
}

void force(tb::state& s, tb::diagnostics& con, double& E) {
  arrays w(s.wfunc_count);
  force(s, con, E, w);
}

}  // namespace tbtest::oracle
