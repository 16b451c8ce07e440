#include "forces/force.hpp"

#include <algorithm>
#include <cmath>

#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "forces/repulsion.hpp"

namespace tb {

namespace {

constexpr double fd_step = 1e-7;  // Angstrom, one-sided difference of S and H

// Rebuilds the S and H blocks of every pair (i, j), i <= j, that involves atom a.
void rebuild_atom(const state& s, force_arrays& w, int a) {
  const int n_at = s.at_count;
  auto each_pair = [&](auto&& fn) {
    int oi = 1;
    for (int i = 1; i <= n_at; ++i) {
      int oj = 1;
      for (int j = 1; j <= n_at; ++j) {
        if (i <= j && (i == a || j == a)) fn(i, j, oi, oj);
        oj += norb(s.at_type(j));
      }
      oi += norb(s.at_type(i));
    }
  };
  each_pair([&](int i, int j, int oi, int oj) { s_block(s, w.smat, i, j, oi, oj); });
  mirror_upper(w.smat);
  each_pair([&](int i, int j, int oi, int oj) { h_block(s, w.hmat, w.smat, i, j, oi, oj); });
  mirror_upper(w.hmat);
}

// Electronic force component for the displaced matrices in w.smat, w.hmat:
// sum W dS/dq - sum P dH/dq over all entries, column by column.
double contract(force_arrays& w, int n) {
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
  return B - A;
}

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

void force(state& s, console& con, double& E) {
  const int n = s.wfunc_count;
  force_arrays w(n);
  if (n >= 1) {
    build_s(s, w.smat);
    build_h(s, w.hmat, w.smat);
  }
  evaluate_energy(s, con, w, E);

  const int n_at = s.at_count;
  for (int a = 1; a <= n_at; ++a) s.frepx(a) = 0.0, s.frepy(a) = 0.0, s.frepz(a) = 0.0;
  for (int a = 1; a <= n_at; ++a) {
    if (n >= 1) {
      std::copy(w.smat0.data(), w.smat0.data() + w.smat0.count(), w.smat.data());
      std::copy(w.hmat0.data(), w.hmat0.data() + w.hmat0.count(), w.hmat.data());
    }
    rvec* coord[3] = {&s.x, &s.y, &s.z};
    rvec* fel[3] = {&s.felx, &s.fely, &s.felz};
    for (int c = 0; c < 3; ++c) {
      rvec& q = *coord[c];
      const double moved = q(a) + fd_step;
      q(a) = moved;
      rebuild_atom(s, w, a);
      (*fel[c])(a) = n >= 1 ? contract(w, n) : 0.0;
      q(a) = moved - fd_step;
    }
    add_rep_force(s, a);
  }

  for (int k = 1; k <= n_at; ++k) s.fx(k) = s.felx(k) + s.frepx(k);
  for (int k = 1; k <= n_at; ++k) s.fy(k) = s.fely(k) + s.frepy(k);
  for (int k = 1; k <= n_at; ++k) s.fz(k) = s.felz(k) + s.frepz(k);
  add_pull(s, s.na1, s.na2, s.ff12);
  add_pull(s, s.na3, s.na4, s.ff34);
  add_pull(s, s.na5, s.na6, s.ff56);
  add_pull(s, s.na7, s.na8, s.ff78);
  w.release();
}

}  // namespace tb
