#include "forces/hessian.hpp"

#include <cmath>

#include <algorithm>
#include <array>
#include <vector>

#include "core/memory.hpp"
#include "core/parts.hpp"
#include "electronic/properties.hpp"
#include "electronic/repulsion.hpp"
#include "forces/force.hpp"

namespace tb {

namespace {

constexpr double hess_delta2 = 2.0 * hess_delta;
static_assert(hess_delta2 == 1.9999999494757503e-04, "2 delta must be the float value of 2e-4");

// Gives a work array the shape it needs; read_coord has normally done so.
void shape(rvec& v, const char* name, int n) {
  if (v.allocated() && v.size() == n) return;
  v.release_if_allocated();
  v.allocate(name, n);
}

void shape(rmat& m, const char* name, int rows, int cols) {
  if (m.allocated() && m.rows() == rows && m.cols() == cols) return;
  m.release_if_allocated();
  m.allocate(name, rows, cols);
}

void copy_into(rvec& dst, const char* name, const rvec& src) {
  shape(dst, name, src.size());
  for (int k = 1; k <= src.size(); ++k) dst(k) = src(k);
}

// Second derivatives of the pair energy phi(|d|) in the components of d,
// c * T(d), into t (row-major 3 x 3). False for coincident atoms: the
// repulsion has a cusp at r = 0, its Hessian does not exist, and the pair is
// left out (the reader refuses such molecules; only a hand-built state or a
// periodic image landing on an atom gets here).
bool pair_block(const param& p, int ti, int tj, double dx, double dy, double dz, double r,
                double t[3][3]) {
  if (!(r > 0.0)) return false;
  const pair_repulsion rep = repulsion_of(p, ti, tj, r);
  const double b = rep.betta;
  const double phi = rep.fi0 * rep.decay;
  const double dphi = -b * phi;
  const double c = dphi / (r * r);
  const double d[3] = {dx, dy, dz};
  const double sq[3] = {dx * dx, dy * dy, dz * dz};
  const double others[3] = {(sq[1] + sq[2]) / r, (sq[0] + sq[2]) / r, (sq[0] + sq[1]) / r};
  // d_a d_b is formed first so that the block comes out exactly symmetric.
  for (int a = 0; a < 3; ++a)
    for (int e = 0; e < 3; ++e) {
      const double dd = d[a] * d[e];
      const double T = a == e ? -b * sq[a] + others[a] : -b * dd - dd / r;
      t[a][e] = c * T;
    }
  return true;
}

}  // namespace

void dxdydz(const common_var& s, double& dx, double& dy, double& dz, double& r, int i, int j) {
  dx = s.x(j) - s.x(i);
  dy = s.y(j) - s.y(i);
  dz = s.z(j) - s.z(i);
  r = std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (s.indper[0] == 0 || i == j) return;
  const double ox = dx, oy = dy, oz = dz;
  for (int m1 = -1; m1 <= 1; ++m1)
    for (int m2 = -1; m2 <= 1; ++m2)
      for (int m3 = -1; m3 <= 1; ++m3) {
        if (m1 == 0 && m2 == 0 && m3 == 0) continue;
        const double ex = ox + ((m1 * s.perx(1) + m2 * s.perx(2)) + m3 * s.perx(3));
        const double ey = oy + ((m1 * s.pery(1) + m2 * s.pery(2)) + m3 * s.pery(3));
        const double ez = oz + ((m1 * s.perz(1) + m2 * s.perz(2)) + m3 * s.perz(3));
        const double er = std::sqrt((ex * ex + ey * ey) + ez * ez);
        if (er < r) dx = ex, dy = ey, dz = ez, r = er;
      }
}

void hess_rep(state& s) {
  const int n = s.at_count;
  shape(s.hesrep, "hesrep", 3 * n, 3 * n);
  double t[3][3];
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double blk[3][3] = {};
      double dx = 0, dy = 0, dz = 0, r = 0;
      if (j != i) {
        dxdydz(s, dx, dy, dz, r, j, i);
        if (pair_block(s, s.at_type(i), s.at_type(j), dx, dy, dz, r, t))
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) blk[a][b] = -t[a][b];
      } else {
        for (int k = 1; k <= n; ++k) {
          if (k == i) continue;
          dxdydz(s, dx, dy, dz, r, k, i);
          if (!pair_block(s, s.at_type(i), s.at_type(k), dx, dy, dz, r, t)) continue;
          for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) blk[a][b] = blk[a][b] + t[a][b];
        }
      }
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) s.hesrep(3 * (i - 1) + a + 1, 3 * (j - 1) + b + 1) = blk[a][b];
    }
}

namespace {

void symmetrize_in_place(rmat& h) {
  const int m = h.rows();
  for (int q = 1; q <= m; ++q)
    for (int p = 1; p <= q; ++p) {
      const double v = (h(p, q) + h(q, p)) * 0.5;
      h(p, q) = v;
      h(q, p) = v;
    }
}

// Below this many orbitals the displacements stay on one thread.
constexpr int hessian_parts_from = 8;

// The displaced coordinates 0 .. 3N - 1 (atom k / 3 + 1, axis k % 3), taken
// one at a time by whichever thread is free: the cores of a shared machine
// differ in speed, and equal ranges of coordinates end at times as different
// (docs/performance.md, Grains). Each thread works on a copy of the state and work arrays of its
// own; each coordinate's findings are recorded apart and told to diag afterwards in the order of
// the coordinates (so a console shows what one thread would have shown). The copy that did the last
// coordinate, which took no other after it, is handed to `last`, to leave in s what one thread
// would have left. One part, or no pool: all on the caller's state.
template <class Range, class Last>
void over_coordinates(state& s, diagnostics& diag, force_workspace* ws, thread_pool* pool,
                      methods how, Range&& range, Last&& last) {
  const int m = 3 * s.at_count;
  // A Hessian of a few orbitals is done before threads would have started;
  // each part's work arrays must fit the memory left.
  int parts =
      s.wfunc_count < least_part_work(pool, hessian_parts_from) ? 1 : parts_worth(pool, m, 1, m);
  if (parts > 1) parts = copies_that_fit(parts, evaluation_bytes(s.wfunc_count, s.at_count, how));
  if (parts <= 1) {
    force_workspace own;
    own.lapack_solve = ws ? ws->lapack_solve : nullptr;
    range(0, m, s, ws ? *ws : own, diag);
    return;
  }
  std::vector<state> copies(static_cast<std::size_t>(parts));
  for (state& c : copies) copy_for_evaluation(s, c);
  std::vector<recorded_findings> found(static_cast<std::size_t>(m));
  item_queue coordinates(m);
  int last_copy = 0;
  run_parts(pool, parts, [&](int p) {
    force_workspace work;
    work.lapack_solve = ws ? ws->lapack_solve : nullptr;
    try {
      for (int k; coordinates.take(k);) {
        range(k, k + 1, copies[p], work, found[k]);
        if (k == m - 1) last_copy = p;
      }
    } catch (...) {
      coordinates.close();  // the others take no more
      throw;
    }
  });
  for (const recorded_findings& f : found) f.replay(diag);
  const state& c = copies[last_copy];
  for (int i = 1; i <= s.at_count; ++i) {
    s.felx(i) = c.felx(i), s.fely(i) = c.fely(i), s.felz(i) = c.felz(i);
    s.frepx(i) = c.frepx(i), s.frepy(i) = c.frepy(i), s.frepz(i) = c.frepz(i);
    s.fx(i) = c.fx(i), s.fy(i) = c.fy(i), s.fz(i) = c.fz(i);
  }
  last(c);
}

}  // namespace

double hessian_bytes(int atoms, force_method forces) {
  const double m = 3.0 * atoms;
  return 8.0 * m * m * (forces == force_method::analytic ? 1.0 : 4.0);
}

int hessian_threads_worth(const common_var& s) {
  return s.wfunc_count < hessian_parts_from ? 1 : 3 * s.at_count;
}

void hess_analytic(state& s, diagnostics& diag, force_workspace& ws, eigen_solver solver,
                   bool symmetrize, thread_pool* pool, std::vector<double>* dipole_slopes) {
  const int n = s.at_count, m = 3 * n;
  shape(s.hess, "hess", m, m);
  if (dipole_slopes) dipole_slopes->assign(3 * static_cast<std::size_t>(m), 0.0);
  const methods how{force_method::analytic, solver};
  over_coordinates(
      s, diag, &ws, pool, how,
      [&](int k0, int k1, state& t, force_workspace& w, diagnostics& d) {
        rvec* coord[3] = {&t.x, &t.y, &t.z};
        const rvec* f[3] = {&t.fx, &t.fy, &t.fz};
        rvec plus("hess_forces_plus", m);
        double E = 0.0;
        for (int k = k0; k < k1; ++k) {
          const int i = k / 3 + 1, a = k % 3;
          rvec& q = *coord[a];
          const double start = q(i);
          q(i) = start + hess_analytic_step;
          force(t, d, E, w, how);
          for (int j = 1; j <= n; ++j)
            for (int b = 0; b < 3; ++b) plus(3 * (j - 1) + b + 1) = (*f[b])(j);
          std::array<double, 3> mu_plus{};
          if (dipole_slopes) mu_plus = dipole_of(t, w.arrays.dens, w.arrays.smat);
          q(i) = start - hess_analytic_step;
          force(t, d, E, w, how);
          if (dipole_slopes) {
            const std::array<double, 3> mu_minus = dipole_of(t, w.arrays.dens, w.arrays.smat);
            for (int b = 0; b < 3; ++b)
              (*dipole_slopes)[3 * static_cast<std::size_t>(k) + static_cast<std::size_t>(b)] =
                  (mu_plus[b] - mu_minus[b]) / (2.0 * hess_analytic_step);
          }
          q(i) = start;
          for (int j = 1; j <= n; ++j)
            for (int b = 0; b < 3; ++b) {
              const int col = 3 * (j - 1) + b + 1;
              s.hess(k + 1, col) = -(plus(col) - (*f[b])(j)) / (2.0 * hess_analytic_step);
            }
        }
      },
      [](const state&) {});
  if (symmetrize) symmetrize_in_place(s.hess);
}

// The electronic part moves the coordinates on the state itself (down, up by
// 2 delta, down), and every force call leaves each coordinate q at
// (q + h) - h of its finite differences, so the geometry of a displacement
// depends on all before it. That history is only arithmetic on coordinates:
// it is replayed first, and each range of displacements starts from the
// geometry one thread would have reached there.
void hess_cre(state& s, diagnostics& diag, force_workspace* ws, thread_pool* pool,
              std::vector<double>* dipole_slopes) {
  const int n = s.at_count, m = 3 * n;
  if (dipole_slopes) dipole_slopes->assign(3 * static_cast<std::size_t>(m), 0.0);
  copy_into(s.x0, "x0", s.x);
  copy_into(s.y0, "y0", s.y);
  copy_into(s.z0, "z0", s.z);
  shape(s.fx0, "fx0", n), shape(s.fy0, "fy0", n), shape(s.fz0, "fz0", n);
  shape(s.hesel, "hesel", m, m);

  const auto moved_back = [](double q) { return (q + fd_step) - fd_step; };
  // starts[k]: the coordinates before displacement k (x, y, z of each atom).
  std::vector<double> geometry(static_cast<std::size_t>(m));
  for (int i = 1; i <= n; ++i)
    geometry[3 * (i - 1)] = s.x(i), geometry[3 * (i - 1) + 1] = s.y(i),
                      geometry[3 * (i - 1) + 2] = s.z(i);
  std::vector<std::vector<double>> starts;
  starts.reserve(static_cast<std::size_t>(m));
  for (int k = 0; k < m; ++k) {
    starts.push_back(geometry);
    double& q = geometry[k];
    q = q - hess_delta;
    for (double& c : geometry) c = moved_back(c);
    q = q + hess_delta2;
    for (double& c : geometry) c = moved_back(c);
    q = q - hess_delta;
  }

  over_coordinates(
      s, diag, ws, pool, methods{},
      [&](int k0, int k1, state& t, force_workspace& w, diagnostics& d) {
        rvec* coord[3] = {&t.x, &t.y, &t.z};
        const rvec* fel[3] = {&t.felx, &t.fely, &t.felz};
        shape(t.fx0, "fx0", n), shape(t.fy0, "fy0", n), shape(t.fz0, "fz0", n);
        rvec* fel0[3] = {&t.fx0, &t.fy0, &t.fz0};
        const std::vector<double>& g = starts[k0];
        for (int i = 1; i <= n; ++i)
          t.x(i) = g[3 * (i - 1)], t.y(i) = g[3 * (i - 1) + 1], t.z(i) = g[3 * (i - 1) + 2];
        double E = 0.0;
        for (int k = k0; k < k1; ++k) {
          const int i = k / 3 + 1, a = k % 3;
          rvec& q = *coord[a];
          q(i) = q(i) - hess_delta;
          force(t, d, E, w, methods{});
          for (int b = 0; b < 3; ++b)
            for (int j = 1; j <= n; ++j) (*fel0[b])(j) = (*fel[b])(j);
          std::array<double, 3> mu_minus{};
          if (dipole_slopes) mu_minus = dipole_of(t, w.arrays.dens, w.arrays.smat);
          q(i) = q(i) + hess_delta2;
          force(t, d, E, w, methods{});
          if (dipole_slopes) {
            const std::array<double, 3> mu_plus = dipole_of(t, w.arrays.dens, w.arrays.smat);
            for (int b = 0; b < 3; ++b)
              (*dipole_slopes)[3 * static_cast<std::size_t>(k) + static_cast<std::size_t>(b)] =
                  (mu_plus[b] - mu_minus[b]) / hess_delta2;
          }
          for (int j = 1; j <= n; ++j)
            for (int b = 0; b < 3; ++b)
              s.hesel(k + 1, 3 * (j - 1) + b + 1) =
                  -(((*fel[b])(j) - (*fel0[b])(j)) * 0.5) / hess_delta;
          q(i) = q(i) - hess_delta;
        }
      },
      [&](const state& t) {
        // The forces at the last negative displacement, and where
        // the coordinates end: as one thread leaves them.
        for (int j = 1; j <= n; ++j) {
          s.fx0(j) = t.fx0(j), s.fy0(j) = t.fy0(j), s.fz0(j) = t.fz0(j);
          s.x(j) = t.x(j), s.y(j) = t.y(j), s.z(j) = t.z(j);
        }
      });

  hess_rep(s);

  const int rows = s.hesel.rows();
  shape(s.hess, "hess", rows, s.hesel.cols());
  for (int q = 1; q <= s.hesel.cols(); ++q)
    for (int p = 1; p <= rows; ++p) s.hess(p, q) = s.hesel(p, q) + s.hesrep(p, q);
  symmetrize_in_place(s.hess);
}

}  // namespace tb
