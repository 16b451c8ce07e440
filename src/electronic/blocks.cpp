#include "electronic/blocks.hpp"

#include <cmath>

#include "integrals/overlap.hpp"

namespace tb {

void s_block(const state& s, rmat& smat, int a, int b, int oa, int ob) {
  const int ta = s.at_type(a), tb = s.at_type(b);
  if (a == b) {
    const int k = norb(ta);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) smat(oa + i, ob + j) = i == j ? 1.0 : 0.0;
    return;
  }
  const double dx = s.x(a) - s.x(b), dy = s.y(a) - s.y(b), dz = s.z(a) - s.z(b);
  const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
  const double c[3] = {(s.x(b) - s.x(a)) / r, (s.y(b) - s.y(a)) / r, (s.z(b) - s.z(a)) / r};

  if (ta == el_h && tb == el_h) {
    smat(oa, ob) = in1s1s(s, r);
  } else if (ta == el_h) {
    const h_heavy_overlaps o = h_heavy_pair(s, r, tb);
    smat(oa, ob) = o.s;
    const double I = o.p;
    for (int k = 0; k < 3; ++k) smat(oa, ob + 1 + k) = I * c[k];
  } else if (tb == el_h) {
    const h_heavy_overlaps o = h_heavy_pair(s, r, ta);
    smat(oa, ob) = o.s;
    const double I = o.p;
    for (int k = 0; k < 3; ++k) smat(oa + 1 + k, ob) = -I * c[k];
  } else {
    const heavy_pair_overlaps o = heavy_pair(s, r, ta, tb);
    smat(oa, ob) = o.ss;
    const double I1 = o.sp, I2 = o.ps, sigma = o.sigma, pi = o.pi;
    for (int k = 0; k < 3; ++k) {
      smat(oa, ob + 1 + k) = I1 * c[k];
      smat(oa + 1 + k, ob) = -I2 * c[k];
    }
    for (int l = 0; l < 3; ++l)
      for (int k = 0; k < 3; ++k)
        smat(oa + 1 + k, ob + 1 + l) =
            k == l ? c[k] * c[k] * sigma + (1 - c[k] * c[k]) * pi : c[k] * c[l] * (sigma - pi);
  }
}

void h_block(const state& s, rmat& hmat, const rmat& smat, int a, int b, int oa, int ob) {
  const int ta = s.at_type(a), tb = s.at_type(b);
  const int na = norb(ta), nb = norb(tb);
  for (int j = 0; j < nb; ++j) {
    const double ev = s.h(tb, j == 0 ? 1 : 2);
    for (int i = 0; i < na; ++i) {
      const double eu = s.h(ta, i == 0 ? 1 : 2);
      hmat(oa + i, ob + j) = 0.5 * (eu + ev) * smat(oa + i, ob + j);
    }
  }
  if (a == b) return;
  const double dx = s.x(b) - s.x(a), dy = s.y(b) - s.y(a), dz = s.z(b) - s.z(a);
  const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
  const double F = s.k0(ta, tb) * std::exp(-s.delta(ta, tb) * (r - s.r0(ta, tb)));
  for (int j = 0; j < nb; ++j)
    for (int i = 0; i < na; ++i) hmat(oa + i, ob + j) = hmat(oa + i, ob + j) * F;
}

void mirror_upper(rmat& m) {
  const int n = m.cols();
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i) m(i, j) = m(j, i);
}

void build_s(const state& s, rmat& smat) {
  smat.fill(0.0);
  int oa = 1;
  for (int a = 1; a <= s.at_count; ++a) {
    int ob = 1;
    for (int b = 1; b <= s.at_count; ++b) {
      if (b >= a) s_block(s, smat, a, b, oa, ob);
      ob += norb(s.at_type(b));
    }
    oa += norb(s.at_type(a));
  }
  mirror_upper(smat);
}

void build_h(const state& s, rmat& hmat, const rmat& smat) {
  int oa = 1;
  for (int a = 1; a <= s.at_count; ++a) {
    int ob = 1;
    for (int b = 1; b <= s.at_count; ++b) {
      if (b >= a) h_block(s, hmat, smat, a, b, oa, ob);
      ob += norb(s.at_type(b));
    }
    oa += norb(s.at_type(a));
  }
  mirror_upper(hmat);
}

}  // namespace tb
