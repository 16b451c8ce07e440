#include "electronic/properties.hpp"

#include <cmath>
#include <cstddef>

#include "core/elements.hpp"
#include "core/parts.hpp"
#include "integrals/slater.hpp"

namespace tb {

double fixed_dot(const double* a, const double* b, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 = s0 + a[k] * b[k];
    s1 = s1 + a[k + 1] * b[k + 1];
    s2 = s2 + a[k + 2] * b[k + 2];
    s3 = s3 + a[k + 3] * b[k + 3];
  }
  if (k < n) s0 = s0 + a[k] * b[k];
  if (k + 1 < n) s1 = s1 + a[k + 1] * b[k + 1];
  if (k + 2 < n) s2 = s2 + a[k + 2] * b[k + 2];
  return (s0 + s1) + (s2 + s3);
}

void gross_populations(int n, const rmat& dens, const rmat& smat, std::vector<double>& gross) {
  gross.assign(static_cast<std::size_t>(n), 0.0);
  // P is symmetric: its column mu is its row mu.
  for (int mu = 1; mu <= n; ++mu)
    gross[static_cast<std::size_t>(mu - 1)] = fixed_dot(dens.col(mu), smat.col(mu), n);
}

void mulliken_charges(const common_var& s, const std::vector<double>& gross,
                      std::vector<double>& charges) {
  charges.assign(static_cast<std::size_t>(s.at_count), 0.0);
  std::size_t mu = 0;
  for (int a = 1; a <= s.at_count; ++a) {
    const element_info& e = element_of(s.at_type(a));
    double electrons = 0.0;
    for (int k = 0; k < e.orbitals; ++k) electrons = electrons + gross[mu++];
    charges[static_cast<std::size_t>(a - 1)] = e.valence() - electrons;
  }
}

std::array<double, 3> centre_of_mass(const common_var& s) {
  double total = 0.0, cx = 0.0, cy = 0.0, cz = 0.0;
  for (int a = 1; a <= s.at_count; ++a) {
    const double m = element_of(s.at_type(a)).standard_mass;
    total = total + m;
    cx = cx + m * s.x(a), cy = cy + m * s.y(a), cz = cz + m * s.z(a);
  }
  if (!(total > 0.0)) return {0.0, 0.0, 0.0};
  return {cx / total, cy / total, cz / total};
}

std::array<double, 3> dipole_moment(const state& s, const rmat& dens,
                                    const std::vector<double>& charges,
                                    const std::array<double, 3>& origin) {
  std::array<double, 3> mu{0.0, 0.0, 0.0};
  int first = 1;
  for (int a = 1; a <= s.at_count; ++a) {
    const int t = s.at_type(a);
    const double q = charges[static_cast<std::size_t>(a - 1)];
    const double r[3] = {s.x(a) - origin[0], s.y(a) - origin[1], s.z(a) - origin[2]};
    for (int k = 0; k < 3; ++k) mu[k] = mu[k] + q * r[k];
    if (norb(t) == 4) {
      // The electrons' charge is negative: their s-p polarisation subtracts.
      const double d = sp_dipole_integral(s.ksi(t, 1), s.ksi(t, 2));
      for (int k = 0; k < 3; ++k) mu[k] = mu[k] - 2.0 * dens(first, first + 1 + k) * d;
    }
    first += norb(t);
  }
  return mu;
}

std::array<double, 3> dipole_of(const state& s, const rmat& dens, const rmat& smat) {
  std::vector<double> gross, charges;
  gross_populations(s.wfunc_count, dens, smat, gross);
  mulliken_charges(s, gross, charges);
  return dipole_moment(s, dens, charges, centre_of_mass(s));
}

void mayer_bond_orders(const common_var& s, const rmat& dens, const rmat& smat, double range,
                       std::vector<double>& orders, thread_pool* pool) {
  const int atoms = s.at_count, n = s.wfunc_count;
  const std::size_t na = static_cast<std::size_t>(atoms);
  orders.assign(na * na, 0.0);
  std::vector<int> first(na + 1);
  first[0] = 1;
  for (int a = 1; a <= atoms; ++a)
    first[static_cast<std::size_t>(a)] = first[a - 1] + norb(s.at_type(a));
  // Rows of pairs (a, b > a) by ranges of a; each pair's two elements are
  // written by the part that has its row.
  for_equal_ranges(pool, atoms, 16, [&](int begin, int end) {
    for (int a = begin + 1; a <= end; ++a) {
      const int fa = first[static_cast<std::size_t>(a - 1)], na_orb = norb(s.at_type(a));
      for (int b = a + 1; b <= atoms; ++b) {
        const double dx = s.x(b) - s.x(a), dy = s.y(b) - s.y(a), dz = s.z(b) - s.z(a);
        if (!(std::sqrt((dx * dx + dy * dy) + dz * dz) <= range)) continue;
        const int fb = first[static_cast<std::size_t>(b - 1)], nb_orb = norb(s.at_type(b));
        double order = 0.0;
        for (int i = fa; i < fa + na_orb; ++i)
          for (int j = fb; j < fb + nb_orb; ++j) {
            const double ps_ij = fixed_dot(dens.col(i), smat.col(j), n);
            const double ps_ji = fixed_dot(dens.col(j), smat.col(i), n);
            order = order + ps_ij * ps_ji;
          }
        orders[static_cast<std::size_t>(a - 1) * na + static_cast<std::size_t>(b - 1)] = order;
        orders[static_cast<std::size_t>(b - 1) * na + static_cast<std::size_t>(a - 1)] = order;
      }
    }
  });
}

}  // namespace tb
