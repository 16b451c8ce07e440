/*
 * Reduces a density matrix and an overlap matrix to quantities per atom and per pair of atoms. The
 * dipole path is a chain: populations per orbital are summed into atomic charges, which are then
 * combined with the positions about the centre of mass. Bond orders take a separate path straight
 * from the two matrices. The loops rely on one basis order: atoms ascending, each atom's orbitals
 * contiguous, with s before the three p.
 */
#include "electronic/properties.hpp"

#include <cmath>
#include <cstddef>

#include "core/elements.hpp"
#include "core/parts.hpp"
#include "integrals/slater.hpp"
#include "linalg/dots.hpp"

namespace tb {

void gross_populations(int n, const rmat& dens, const rmat& smat, std::vector<double>& gross) {
  gross.assign(static_cast<std::size_t>(n), 0.0);
  // P is symmetric: its column mu is its row mu.
  for (int mu = 1; mu <= n; ++mu)
    gross[static_cast<std::size_t>(mu - 1)] = fixed_dot(dens.col(mu), smat.col(mu), n);
}

void mulliken_charges(const common_var& s, const std::vector<double>& gross,
                      std::vector<double>& charges) {
  charges.assign(static_cast<std::size_t>(s.at_count), 0.0);
  // Runs on across the atoms and is never reset, so gross must hold at least as many entries as
  // the atoms have orbitals in total.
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
  // Written as a negation so that a NaN total takes this exit too; with no atoms it avoids 0 / 0.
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
      // first is the 1-based index of the atom's s orbital, so first + 1 + k picks its p along
      // axis k. The factor 2 counts the mirror element P(p, s). For H then C, first is 2 at the
      // carbon and the elements read are (2, 3), (2, 4) and (2, 5).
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
  // Running 1-based starts: atom a begins at first[a - 1]. For H, C, H the entries are 1, 2, 6, 7.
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
        // A pair exactly at range counts; a NaN distance fails the test and leaves its order at 0.
        if (!(std::sqrt((dx * dx + dy * dy) + dz * dz) <= range)) continue;
        const int fb = first[static_cast<std::size_t>(b - 1)], nb_orb = norb(s.at_type(b));
        // (PS)_ij = P row i . S column j, and P's rows are its columns.
        const double *pa[4], *sa[4], *pb[4], *sb[4];
        for (int i = 0; i < na_orb; ++i) pa[i] = dens.col(fa + i), sa[i] = smat.col(fa + i);
        for (int j = 0; j < nb_orb; ++j) pb[j] = dens.col(fb + j), sb[j] = smat.col(fb + j);
        // Room for 4 x 4 orbitals, the largest pair block.
        double ab[16], ba[16];
        fixed_dots(n, na_orb, pa, nb_orb, sb, ab);
        fixed_dots(n, nb_orb, pb, na_orb, sa, ba);
        double order = 0.0;
        // ba is laid out with b's orbitals as rows, hence the swapped index. For C and H the sum
        // is ab[i] * ba[i] over i = 0 to 3.
        for (int i = 0; i < na_orb; ++i)
          for (int j = 0; j < nb_orb; ++j) order = order + ab[i * nb_orb + j] * ba[j * na_orb + i];
        orders[static_cast<std::size_t>(a - 1) * na + static_cast<std::size_t>(b - 1)] = order;
        orders[static_cast<std::size_t>(b - 1) * na + static_cast<std::size_t>(a - 1)] = order;
      }
    }
  });
}

}  // namespace tb
