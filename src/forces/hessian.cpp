#include "forces/hessian.hpp"

#include <cmath>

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

void hess_analytic(state& s, diagnostics& diag, force_workspace& ws, bool symmetrize) {
  const int n = s.at_count, m = 3 * n;
  shape(s.hess, "hess", m, m);
  rvec* coord[3] = {&s.x, &s.y, &s.z};
  const rvec* f[3] = {&s.fx, &s.fy, &s.fz};
  rvec plus("hess_forces_plus", m);
  double E = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int a = 0; a < 3; ++a) {
      rvec& q = *coord[a];
      const double start = q(i);
      q(i) = start + hess_analytic_step;
      force(s, diag, E, ws, force_method::analytic);
      for (int j = 1; j <= n; ++j)
        for (int b = 0; b < 3; ++b) plus(3 * (j - 1) + b + 1) = (*f[b])(j);
      q(i) = start - hess_analytic_step;
      force(s, diag, E, ws, force_method::analytic);
      q(i) = start;
      const int row = 3 * (i - 1) + a + 1;
      for (int j = 1; j <= n; ++j)
        for (int b = 0; b < 3; ++b) {
          const int col = 3 * (j - 1) + b + 1;
          s.hess(row, col) = -(plus(col) - (*f[b])(j)) / (2.0 * hess_analytic_step);
        }
    }
  if (!symmetrize) return;
  for (int q = 1; q <= m; ++q)
    for (int p = 1; p < q; ++p) {
      const double v = (s.hess(p, q) + s.hess(q, p)) * 0.5;
      s.hess(p, q) = v;
      s.hess(q, p) = v;
    }
}

void hess_cre(state& s, diagnostics& diag, force_workspace* ws) {
  const int n = s.at_count;
  copy_into(s.x0, "x0", s.x);
  copy_into(s.y0, "y0", s.y);
  copy_into(s.z0, "z0", s.z);
  shape(s.fx0, "fx0", n), shape(s.fy0, "fy0", n), shape(s.fz0, "fz0", n);
  shape(s.hesel, "hesel", 3 * n, 3 * n);

  // Electronic part: the moves are made on the coordinate itself (down, up by
  // 2 delta, down), so it comes back up to rounding, as force leaves it too.
  rvec* coord[3] = {&s.x, &s.y, &s.z};
  const rvec* fel[3] = {&s.felx, &s.fely, &s.felz};
  rvec* fel0[3] = {&s.fx0, &s.fy0, &s.fz0};
  double E = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int a = 0; a < 3; ++a) {
      rvec& q = *coord[a];
      q(i) = q(i) - hess_delta;
      ws ? force(s, diag, E, *ws) : force(s, diag, E);
      for (int b = 0; b < 3; ++b)
        for (int j = 1; j <= n; ++j) (*fel0[b])(j) = (*fel[b])(j);
      q(i) = q(i) + hess_delta2;
      ws ? force(s, diag, E, *ws) : force(s, diag, E);
      const int row = 3 * (i - 1) + a + 1;
      for (int j = 1; j <= n; ++j)
        for (int b = 0; b < 3; ++b)
          s.hesel(row, 3 * (j - 1) + b + 1) = -(((*fel[b])(j) - (*fel0[b])(j)) * 0.5) / hess_delta;
      q(i) = q(i) - hess_delta;
    }

  hess_rep(s);

  const int m = s.hesel.rows();
  shape(s.hess, "hess", m, s.hesel.cols());
  for (int q = 1; q <= s.hesel.cols(); ++q)
    for (int p = 1; p <= m; ++p) s.hess(p, q) = s.hesel(p, q) + s.hesrep(p, q);
  for (int q = 1; q <= m; ++q)
    for (int p = 1; p <= q; ++p) {
      const double v = (s.hess(p, q) + s.hess(q, p)) * 0.5;
      s.hess(p, q) = v;
      s.hess(q, p) = v;
    }
}

}  // namespace tb
