#include "linalg/density.hpp"

namespace tb {

void fill_density(int n, int el_count, const rvec& eig_val, const rmat& eig_vec, rmat& dens,
                  rmat& edens) {
  dens.fill(0.0);
  edens.fill(0.0);
  const rmat& C = eig_vec;
  int m = el_count, k = 1;
  while (m >= 1) {
    const double ek = eig_val(k);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) {
        const double p = m >= 2 ? 2.0 * C(i, k) * C(j, k) : C(i, k) * C(j, k);
        dens(i, j) = dens(i, j) + p;
        edens(i, j) = edens(i, j) + p * ek;
      }
    m -= m >= 2 ? 2 : 1;
    ++k;
  }
}

}  // namespace tb
