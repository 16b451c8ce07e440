#include "forces/analytic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/parts.hpp"
#include "electronic/blocks.hpp"
#include "integrals/overlap.hpp"

namespace tb {

namespace {

// For a block S(mu, nu) of the pair (a, b), a the row atom, as a function of
// d = R_b - R_a (r = |d|, c = d / r), and Q(mu, nu) = P e F - W, G(mu, nu) =
// P e with e = (eps_mu + eps_nu) / 2 and F the distance factor of H:
//   dE/dd = 2 [sum Q dS/dd + F' c sum G S],
// since H = e S F and P, W are symmetric (each block counts for its mirror).
// The Slater-Koster forms and their gradients:
//   I(r)                dI = I' c
//   I(r) c_k            sum_k q_k d(I c_k) = I' (q.c) c + I / r (q - (q.c) c)
//   c_k c_l (s - p) + delta_kl p
//       sum_kl Q_kl dS_kl = (s' - p') (c^T Q c) c + p' tr(Q) c
//                           + (s - p) / r (Q c + Q^T c - 2 (c^T Q c) c)
struct gradient {
  double g[3] = {0.0, 0.0, 0.0};
  void add(double k, const double v[3]) {
    for (int m = 0; m < 3; ++m) g[m] += k * v[m];
  }
};

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// q: the three weights of the p column or row of an s-p block.
void add_sp(gradient& out, double I, double dI, double r, const double c[3], const double q[3]) {
  const double qc = dot(q, c);
  double v[3];
  for (int m = 0; m < 3; ++m) v[m] = dI * qc * c[m] + I / r * (q[m] - qc * c[m]);
  out.add(1.0, v);
}

void pair_gradient(const state& s, const evaluation_arrays& w, int a, int b, int oa, int ob,
                   double out[3]) {
  const int ta = s.at_type(a), tb = s.at_type(b);
  const double d[3] = {s.x(b) - s.x(a), s.y(b) - s.y(a), s.z(b) - s.z(a)};
  const double r = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  const double c[3] = {d[0] / r, d[1] / r, d[2] / r};
  const double F = distance_factor(s, ta, tb, r);
  const double dF = -s.delta(ta, tb) * F;
  const int na = norb(ta), nb = norb(tb);
  // Q and G of the block, by (row, column) within it.
  double Q[4][4], G[4][4];
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < na; ++i) {
      const double e = 0.5 * (s.h(ta, i == 0 ? 1 : 2) + s.h(tb, j == 0 ? 1 : 2));
      const double P = w.dens(oa + i, ob + j), W = w.edens(oa + i, ob + j);
      Q[i][j] = P * e * F - W;
      G[i][j] = P * e;
    }
  gradient g;
  double gs = 0.0;  // sum G S
  if (ta == el_h && tb == el_h) {
    const h_h_overlap_d o = in1s1s_d(s, r);
    g.add(Q[0][0] * o.ds, c);
    gs = G[0][0] * o.s;
  } else if (ta == el_h || tb == el_h) {
    // H-heavy: S(s, s) = I_s; the p orbitals on the heavy atom, +I_p c_k when
    // it is the column atom, -I_p c_k when it is the row atom.
    const h_heavy_overlaps_d o = h_heavy_pair_d(s, r, ta == el_h ? tb : ta);
    g.add(Q[0][0] * o.ds, c);
    gs = G[0][0] * o.s;
    const double sign = ta == el_h ? 1.0 : -1.0;
    double q[3];
    for (int k = 0; k < 3; ++k) {
      q[k] = sign * (ta == el_h ? Q[0][1 + k] : Q[1 + k][0]);
      gs += sign * (ta == el_h ? G[0][1 + k] : G[1 + k][0]) * o.p * c[k];
    }
    add_sp(g, o.p, o.dp, r, c, q);
  } else {
    const heavy_pair_overlaps_d o = heavy_pair_d(s, r, ta, tb);
    g.add(Q[0][0] * o.dss, c);
    gs = G[0][0] * o.ss;
    // S(a_s, b_pk) = sp c_k; S(a_pk, b_s) = -ps c_k.
    double q1[3], q2[3];
    for (int k = 0; k < 3; ++k) {
      q1[k] = Q[0][1 + k];
      q2[k] = -Q[1 + k][0];
      gs += G[0][1 + k] * o.sp * c[k] - G[1 + k][0] * o.ps * c[k];
    }
    add_sp(g, o.sp, o.dsp, r, c, q1);
    add_sp(g, o.ps, o.dps, r, c, q2);
    // The p-p block.
    double qc[3] = {0, 0, 0}, qtc[3] = {0, 0, 0}, cqc = 0.0, tr = 0.0;
    for (int k = 0; k < 3; ++k) {
      tr += Q[1 + k][1 + k];
      for (int l = 0; l < 3; ++l) {
        qc[k] += Q[1 + k][1 + l] * c[l];
        qtc[k] += Q[1 + l][1 + k] * c[l];
        const double S = c[k] * c[l] * (o.sigma - o.pi) + (k == l ? o.pi : 0.0);
        gs += G[1 + k][1 + l] * S;
      }
      cqc += c[k] * qc[k];
    }
    const double sp = o.sigma - o.pi, dsp = o.dsigma - o.dpi;
    double v[3];
    for (int m = 0; m < 3; ++m)
      v[m] = dsp * cqc * c[m] + o.dpi * tr * c[m] + sp / r * (qc[m] + qtc[m] - 2.0 * cqc * c[m]);
    g.add(1.0, v);
  }
  for (int m = 0; m < 3; ++m) out[m] = 2.0 * (g.g[m] + dF * gs * c[m]);
}

}  // namespace

// The pair gradients of a block of rows are computed side by side into a
// buffer; then each atom adds the ones that touch it, in the order of the
// one-thread loop over a < b: -g(a, k) for a < k as a ascends, then +g(k, b)
// as b ascends. So an atom's sum does not depend on the number of threads.
void analytic_electronic_forces(state& s, evaluation_arrays& w, thread_pool* pool) {
  const int n_at = s.at_count;
  for (int a = 1; a <= n_at; ++a) s.felx(a) = 0.0, s.fely(a) = 0.0, s.felz(a) = 0.0;
  if (n_at < 2) return;
  std::vector<int> first(static_cast<std::size_t>(n_at) + 2, 1);
  for (int a = 1; a <= n_at; ++a) first[a + 1] = first[a] + norb(s.at_type(a));
  // Rows of pairs per block: about 2^18 pairs (6 MiB of gradients) at once.
  const int rows = std::max(1, std::min(n_at, (1 << 18) / n_at));
  // Every slot read is written first: the buffer is not cleared.
  std::vector<double>& g = w.pair_gradients;
  const std::size_t need = static_cast<std::size_t>(rows) * n_at * 3;
  if (g.size() < need) g.resize(need);
  const auto at = [&](int a0, int a, int b) -> double* {
    return g.data() + (static_cast<std::size_t>(a - a0) * n_at + (b - 1)) * 3;
  };
  for (int a0 = 1; a0 <= n_at; a0 += rows) {
    const int a1 = std::min(n_at + 1, a0 + rows);
    // Row a holds the N - a pairs b > a. The rows go in parts of about equal
    // counts of pairs (below some 8 N pairs a part, starting threads costs
    // more than it saves), more parts than threads, taken as threads come
    // free: the costs of pairs differ with their elements, and equal ranges
    // of rows gave the first thread 15 times the pairs of the last.
    std::vector<std::int64_t> row_start(static_cast<std::size_t>(a1 - a0) + 1, 0);
    for (int a = a0; a < a1; ++a) row_start[a - a0 + 1] = row_start[a - a0] + (n_at - a);
    const std::int64_t pairs = row_start.back();
    const int parts = parts_worth(pool, static_cast<double>(pairs), 8.0 * n_at, a1 - a0, 4);
    run_parts(pool, parts, [&](int k) {
      for (int a = a0 + count_part_begin(row_start, parts, k),
               end = a0 + count_part_begin(row_start, parts, k + 1);
           a < end; ++a)
        for (int b = a + 1; b <= n_at; ++b)
          pair_gradient(s, w, a, b, first[a], first[b], at(a0, a, b));
    });
    for_equal_ranges(pool, n_at, 64, [&](int k0, int k1) {
      for (int k = k0 + 1; k <= k1; ++k) {
        double f[3] = {s.felx(k), s.fely(k), s.felz(k)};
        for (int a = a0; a < std::min(a1, k); ++a) {
          const double* v = at(a0, a, k);
          for (int m = 0; m < 3; ++m) f[m] -= v[m];
        }
        if (k >= a0 && k < a1)
          for (int b = k + 1; b <= n_at; ++b) {
            const double* v = at(a0, k, b);
            for (int m = 0; m < 3; ++m) f[m] += v[m];
          }
        s.felx(k) = f[0], s.fely(k) = f[1], s.felz(k) = f[2];
      }
    });
  }
}

}  // namespace tb
