#include "forces/fd_forces.hpp"

#include <vector>

#include "core/parts.hpp"
#include "electronic/blocks.hpp"
#include "forces/rep_force.hpp"

namespace tb {

namespace {

// Calls fn(i, j, first(i), first(j)) for every pair i <= j that involves atom
// a, in ascending order: (1, a), ..., (a, a), (a, a + 1), ..., (a, N).
template <class Fn>
void each_pair_of(const state& s, int a, int oa, Fn&& fn) {
  int oi = 1;
  for (int i = 1; i < a; ++i) {
    fn(i, a, oi, oa);
    oi += norb(s.at_type(i));
  }
  int oj = oa;
  for (int j = a; j <= s.at_count; ++j) {
    fn(a, j, oa, oj);
    oj += norb(s.at_type(j));
  }
}

// Rebuilds every block of atom a (first orbital oa) into the strips of
// direction c: column oa + r of the displaced S and H, whole, lands in strip
// column 4c + r + 1 of dsmat and dhmat. Rows below atom a's block come from
// its blocks (a, j), j > a, read across (what a mirror would copy there).
// smat and hmat are not touched.
void rebuild_atom(const state& s, const coords& at, rmat& ds, rmat& dh, int a, int oa, int c) {
  const int shift = oa - 4 * c - 1;
  each_pair_of(s, a, oa, [&](int i, int j, int oi, int oj) {
    if (j == a) {
      const to_strips S{ds, shift}, H{dh, shift};
      h_block_to(s, H, S, i, j, oi, oj, s_block_to(s, at, S, i, j, oi, oj));
    } else {
      const to_strips_transposed S{ds, shift}, H{dh, shift};
      h_block_to(s, H, S, i, j, oi, oj, s_block_to(s, at, S, i, j, oi, oj));
    }
  });
}

// Turns a rebuilt strip into the difference quotient in place:
// d(k) = (M'(k, l) - M0(k, l)) / h for every row k.
void difference(double* d, const double* m0c, int n) {
  for (int k = 0; k < n; ++k) d[k] = (d[k] - m0c[k]) / fd_step;
}

// The three components (x, y, z) of atom a, B - A with
// A = sum dH(k, l) P(k, l) and B = sum dS(k, l) W(k, l) over all entries,
// column by column (l outer, k inner), each from 0. Only the rows and columns
// of atom a differ from zero; every other term is (x - x) / h times a finite
// value, a signed zero that leaves a sum started at +0 unchanged, so the sums
// below visit the entries of those rows and columns alone, in the same order.
// (With two atoms at one place S is NaN and so is every component, either way.)
// The entry (oa + r, l) of a row is read from the column strip at (l, r): the
// displaced matrix is mirrored and smat0, hmat0 are exactly symmetric. So are
// dens and edens (one triangle and its mirror): row oa + r is read down
// column oa + r.
void contract_strips(const evaluation_arrays& w, const rmat& dsmat, const rmat& dhmat, int n,
                     int oa, int na, double f[3]) {
  const int last = oa + na - 1;
  double A[3] = {0.0, 0.0, 0.0}, B[3] = {0.0, 0.0, 0.0};
  const double* ds[3][4];
  const double* dh[3][4];
  const double* P[4];
  const double* W[4];
  for (int r = 0; r < na; ++r) {
    P[r] = w.dens.col(oa + r);
    W[r] = w.edens.col(oa + r);
    for (int c = 0; c < 3; ++c) {
      ds[c][r] = dsmat.col(4 * c + r + 1);
      dh[c][r] = dhmat.col(4 * c + r + 1);
    }
  }
  // Rows of atom a, in the columns before its own; then after them.
  auto rows = [&](int l0, int l1) {
    for (int l = l0 - 1; l < l1; ++l)
      for (int r = 0; r < na; ++r)
        for (int c = 0; c < 3; ++c) {
          A[c] = A[c] + dh[c][r][l] * P[r][l];
          B[c] = B[c] + ds[c][r][l] * W[r][l];
        }
  };
  rows(1, oa - 1);
  // The columns of atom a, whole.
  for (int r = 0; r < na; ++r)
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < 3; ++c) {
        A[c] = A[c] + dh[c][r][k] * P[r][k];
        B[c] = B[c] + ds[c][r][k] * W[r][k];
      }
  rows(last + 1, n);
  for (int c = 0; c < 3; ++c) f[c] = B[c] - A[c];
}

}  // namespace

// The atoms are shared out in contiguous ranges, one per thread; each range
// runs the loop of one thread on its own copy of the coordinates and its own
// strips. That copy is what the one-thread loop would show the range's first
// atom: the atoms before it moved back, each coordinate to (q + h) - h (it
// depends on q alone), the others as they were. So every atom's rebuilds,
// differences, sums and repulsion see the same values as in one thread.
void fd_forces(state& s, evaluation_arrays& w, thread_pool* pool) {
  const int n = s.wfunc_count;
  const int n_at = s.at_count;
  for (int a = 1; a <= n_at; ++a) s.frepx(a) = 0.0, s.frepy(a) = 0.0, s.frepz(a) = 0.0;
  if (n < 1) {
    for (int a = 1; a <= n_at; ++a) {
      s.felx(a) = 0.0, s.fely(a) = 0.0, s.felz(a) = 0.0;
      add_rep_force(s, a);
    }
    return;
  }
  std::vector<int> first(static_cast<std::size_t>(n_at) + 2, 1);
  for (int a = 1; a <= n_at; ++a) first[a + 1] = first[a] + norb(s.at_type(a));
  const auto moved_back = [](double q) { return (q + fd_step) - fd_step; };
  // An atom's rebuilds take about N pair blocks per direction: below about 6
  // atoms a thread, starting the threads costs more than it saves.
  bool whole = false;  // one range: it worked on the state itself
  for_equal_ranges(pool, n_at, 6, [&](int b, int e) {
    const bool last = e == n_at;
    if (b == 0 && last) whole = true;
    rvec own_x, own_y, own_z;
    rmat own_ds, own_dh;
    if (b > 0 || !last) {
      own_x.allocate("fd_x", n_at), own_y.allocate("fd_y", n_at), own_z.allocate("fd_z", n_at);
      for (int i = 1; i <= n_at; ++i) {
        own_x(i) = i <= b ? moved_back(s.x(i)) : s.x(i);
        own_y(i) = i <= b ? moved_back(s.y(i)) : s.y(i);
        own_z(i) = i <= b ? moved_back(s.z(i)) : s.z(i);
      }
    }
    if (!last) own_ds.allocate("fd_dsmat", n, 12), own_dh.allocate("fd_dhmat", n, 12);
    // One thread alone works on the state itself, as ever; the range with the
    // last atom keeps the call's own strips, which the one-thread loop leaves.
    rvec& x = own_x.allocated() ? own_x : s.x;
    rvec& y = own_y.allocated() ? own_y : s.y;
    rvec& z = own_z.allocated() ? own_z : s.z;
    rmat& ds = last ? w.dsmat : own_ds;
    rmat& dh = last ? w.dhmat : own_dh;
    const coords at{x, y, z};
    rvec* coord[3] = {&x, &y, &z};
    for (int a = b + 1; a <= e; ++a) {
      const int oa = first[a], na = norb(s.at_type(a));
      for (int c = 0; c < 3; ++c) {
        rvec& q = *coord[c];
        const double moved = q(a) + fd_step;
        q(a) = moved;
        rebuild_atom(s, at, ds, dh, a, oa, c);
        for (int r = 0; r < na; ++r) {
          difference(ds.col(4 * c + r + 1), w.smat0.col(oa + r), n);
          difference(dh.col(4 * c + r + 1), w.hmat0.col(oa + r), n);
        }
        q(a) = moved - fd_step;
      }
      double f[3];
      contract_strips(w, ds, dh, n, oa, na, f);
      s.felx(a) = f[0], s.fely(a) = f[1], s.felz(a) = f[2];
      add_rep_force(s, at, a);
    }
  });
  // Every coordinate ends where the one-thread loop leaves it.
  if (!whole)
    for (int i = 1; i <= n_at; ++i)
      s.x(i) = moved_back(s.x(i)), s.y(i) = moved_back(s.y(i)), s.z(i) = moved_back(s.z(i));
}

}  // namespace tb
