#include "electronic/orbital_grid.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/elements.hpp"
#include "core/parts.hpp"
#include "integrals/slater.hpp"
#include "linalg/product.hpp"

namespace tb {

namespace {

// What every point needs of an atom: its position, exponents and the
// normalisation constants of its functions.
struct centre {
  double x, y, z;
  double zeta_s, zeta_p;
  double norm_s, norm_p;  // norm_p 0 for H
  bool heavy;
};

std::vector<centre> centres_of(const state& s) {
  std::vector<centre> c;
  for (int a = 1; a <= s.at_count; ++a) {
    const int t = s.at_type(a);
    const bool heavy = norb(t) == 4;
    const double zs = s.ksi(t, 1), zp = heavy ? s.ksi(t, 2) : 0.0;
    c.push_back({s.x(a), s.y(a), s.z(a), zs, zp, heavy ? norm_2s(zs) : norm_1s(zs),
                 heavy ? norm_2p(zp) : 0.0, heavy});
  }
  return c;
}

// The functions of one atom at displacement (dx, dy, dz) from it, into phi.
[[gnu::always_inline]] inline int functions_of(const centre& a, double dx, double dy, double dz,
                                               double* phi) {
  const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
  if (!a.heavy) {
    phi[0] = a.norm_s * std::exp(-a.zeta_s * r);
    return 1;
  }
  const double es = std::exp(-a.zeta_s * r);
  const double ep = a.zeta_p == a.zeta_s ? es : std::exp(-a.zeta_p * r);
  const double np = a.norm_p * ep;
  phi[0] = a.norm_s * r * es;
  phi[1] = np * dx, phi[2] = np * dy, phi[3] = np * dz;
  return 4;
}

double coordinate(const point_grid& g, int axis, int i) {
  return g.origin[static_cast<std::size_t>(axis)] + i * g.spacing;
}

// Planes i of the grid by ranges, each range on one part.
template <class F>
void over_planes(const point_grid& g, std::size_t work_per_plane, thread_pool* pool, F&& plane) {
  const int nx = g.points[0];
  const double grain = 2e5;  // multiply-adds of a part, below which threads do not pay
  const int parts =
      parts_worth(pool, static_cast<double>(work_per_plane) * nx, grain, nx > 0 ? nx : 1);
  run_parts(pool, parts, [&](int p) {
    for (int i = equal_part_begin(nx, parts, p); i < equal_part_begin(nx, parts, p + 1); ++i)
      plane(i);
  });
}

}  // namespace

void basis_at(const state& s, double x, double y, double z, double* phi) {
  for (const centre& a : centres_of(s)) phi += functions_of(a, x - a.x, y - a.y, z - a.z, phi);
}

void orbital_on_grid(const state& s, const point_grid& g, const double* c, double* out,
                     thread_pool* pool) {
  const std::vector<centre> atoms = centres_of(s);
  const int ny = g.points[1], nz = g.points[2];
  const std::size_t plane_size = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
  over_planes(g, plane_size * atoms.size() * 8, pool, [&](int i) {
    const double x = coordinate(g, 0, i);
    double* v = out + static_cast<std::size_t>(i) * plane_size;
    for (std::size_t p = 0; p < plane_size; ++p) v[p] = 0.0;
    const double* ca = c;
    double phi[4] = {0.0, 0.0, 0.0, 0.0};
    for (const centre& a : atoms) {
      const int m = a.heavy ? 4 : 1;
      for (int j = 0; j < ny; ++j) {
        const double y = coordinate(g, 1, j);
        double* row = v + static_cast<std::size_t>(j) * static_cast<std::size_t>(nz);
        for (int k = 0; k < nz; ++k) {
          functions_of(a, x - a.x, y - a.y, coordinate(g, 2, k) - a.z, phi);
          double t = ca[0] * phi[0];
          if (m == 4) t = ((t + ca[1] * phi[1]) + ca[2] * phi[2]) + ca[3] * phi[3];
          row[k] = row[k] + t;
        }
      }
      ca += m;
    }
  });
}

void density_on_grid(const state& s, const point_grid& g, const double* coefficients,
                     const double* occupations, double* out, thread_pool* pool) {
  const std::vector<centre> atoms = centres_of(s);
  const int n = s.wfunc_count, ny = g.points[1], nz = g.points[2];
  // The occupied orbitals' columns, packed: n x occupied, column-major.
  std::vector<int> occupied;
  for (int k = 0; k < n; ++k)
    if (occupations[k] > 0.0) occupied.push_back(k);
  const int m = static_cast<int>(occupied.size());
  std::vector<double> cols(static_cast<std::size_t>(n) * static_cast<std::size_t>(m));
  for (int l = 0; l < m; ++l)
    for (int mu = 0; mu < n; ++mu)
      cols[static_cast<std::size_t>(l) * static_cast<std::size_t>(n) +
           static_cast<std::size_t>(mu)] =
          coefficients[static_cast<std::size_t>(mu) * static_cast<std::size_t>(n) +
                       static_cast<std::size_t>(occupied[static_cast<std::size_t>(l)])];
  const std::size_t plane_size = static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
  over_planes(
      g, plane_size * static_cast<std::size_t>(n) * static_cast<std::size_t>(m), pool, [&](int i) {
        const double x = coordinate(g, 0, i);
        // One row of z at a time: the functions at its points (nz x n,
        // column-major), then every occupied orbital there by one product.
        std::vector<double> phi(static_cast<std::size_t>(nz) * static_cast<std::size_t>(n));
        std::vector<double> psi(static_cast<std::size_t>(nz) * static_cast<std::size_t>(m));
        double at[4];
        for (int j = 0; j < ny; ++j) {
          const double y = coordinate(g, 1, j);
          for (int k = 0; k < nz; ++k) {
            const double z = coordinate(g, 2, k);
            std::size_t mu = 0;
            for (const centre& a : atoms) {
              const int f = functions_of(a, x - a.x, y - a.y, z - a.z, at);
              for (int q = 0; q < f; ++q, ++mu)
                phi[mu * static_cast<std::size_t>(nz) + static_cast<std::size_t>(k)] = at[q];
            }
          }
          if (m > 0) product_nn(nz, m, n, phi.data(), nz, cols.data(), n, psi.data(), nz);
          double* row = out + static_cast<std::size_t>(i) * plane_size +
                        static_cast<std::size_t>(j) * static_cast<std::size_t>(nz);
          for (int k = 0; k < nz; ++k) {
            double rho = 0.0;
            for (int l = 0; l < m; ++l) {
              const double p = psi[static_cast<std::size_t>(l) * static_cast<std::size_t>(nz) +
                                   static_cast<std::size_t>(k)];
              rho = rho + occupations[occupied[static_cast<std::size_t>(l)]] * (p * p);
            }
            row[k] = rho;
          }
        }
      });
}

}  // namespace tb
