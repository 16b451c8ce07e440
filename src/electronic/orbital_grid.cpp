#include "electronic/orbital_grid.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/elements.hpp"
#include "core/parts.hpp"
#include "integrals/slater.hpp"
#include "linalg/product.hpp"
#include "linalg/simd.hpp"

namespace tb {

namespace {

using lanes::load;
using lanes::splat;
using lanes::store;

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

// The integers of the lanes of T, for the exponent bits.
template <class T>
struct bits_of;
template <>
struct bits_of<double> {
  using type = long long;
};
template <>
struct bits_of<lanes::v2> {
  using type = long long __attribute__((vector_size(16)));
};
template <>
struct bits_of<lanes::v4> {
  using type = long long __attribute__((vector_size(32)));
};

template <class To, class From>
[[gnu::always_inline]] inline void reinterpret(To& to, const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  std::memcpy(&to, &from, sizeof to);
}

// Vectors go by reference, never by value or as return values: a 32-byte
// vector by value would change the calling convention between the AVX and
// the plain code (linalg/simd.hpp).

// out = e^(-x) for x >= 0, to about an ulp, in plain arithmetic that every
// lane of a vector does alike (glibc's exp is a call per value, which no
// loop vectorizes, and it was most of a grid's time): x = k ln 2 - t with
// |t| <= ln 2 / 2 (k rounded by adding 1.5 * 2^52; ln 2 in two parts, so
// that k ln2_hi is exact), e^t by its Taylor polynomial of degree 13, 2^-k
// from the exponent bits. Beyond x = 700 (e^-700 < 1e-304) it gives e^-700.
template <class T>
[[gnu::always_inline]] inline void exp_neg(const T& x_in, T& out) {
  using I = typename bits_of<T>::type;
  constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  T most{}, magic{}, c{};
  splat(most, 700.0), splat(magic, 6755399441055744.0);
  const T x = x_in < most ? x_in : most;
  const T k = (x * splat(c, 1.4426950408889634074) + magic) - magic;
  T hi{}, lo{};
  splat(hi, ln2_hi), splat(lo, ln2_lo);
  const T t = (k * hi - x) + k * lo;
  constexpr double f[14] = {1.0,
                            1.0,
                            0.5,
                            1.0 / 6,
                            1.0 / 24,
                            1.0 / 120,
                            1.0 / 720,
                            1.0 / 5040,
                            1.0 / 40320,
                            1.0 / 362880,
                            1.0 / 3628800,
                            1.0 / 39916800,
                            1.0 / 479001600,
                            1.0 / 6227020800};
  T p{}, a{};
  splat(p, f[13]);
  for (int i = 12; i >= 0; --i) p = p * t + splat(a, f[i]);
  I ki{}, kmagic{};
  reinterpret(ki, k + magic), reinterpret(kmagic, magic);
  const I exponent = ((ki - ki) + 1023 - (ki - kmagic)) << 52;
  T scale{};
  reinterpret(scale, exponent);
  out = p * scale;
}

// x = sqrt(x) in every lane (SSE2's square root where the AVX kernels are
// built, or the library's one lane at a time, as other processors and
// TB_GENERIC_KERNELS have it): correctly rounded either way.
template <class T>
[[gnu::always_inline]] inline void root(T& x) {
  if constexpr (sizeof(T) == sizeof(double)) {
    x = std::sqrt(x);
  } else {
#if TB_HAVE_AVX_KERNELS
    if constexpr (sizeof(T) == 2 * sizeof(double)) {
      x = __builtin_ia32_sqrtpd(x);
    } else {
      lanes::v2 a = __builtin_shufflevector(x, x, 0, 1), b = __builtin_shufflevector(x, x, 2, 3);
      a = __builtin_ia32_sqrtpd(a), b = __builtin_ia32_sqrtpd(b);
      x = __builtin_shufflevector(a, b, 0, 1, 2, 3);
    }
#else
    for (std::size_t l = 0; l < sizeof(T) / sizeof(double); ++l) x[l] = std::sqrt(x[l]);
#endif
  }
}

// The functions of one atom at displacement (dx, dy, dz) from it: 1s, or
// 2s and the three 2p; the same operations whatever T holds.
template <class T>
[[gnu::always_inline]] inline void functions(const centre& a, double dx, double dy, const T& dz,
                                             T (&phi)[4]) {
  T c{}, r{};
  r = splat(c, dx * dx + dy * dy) + dz * dz;
  root(r);
  T es{};
  exp_neg(T(splat(c, a.zeta_s) * r), es);
  if (!a.heavy) {
    phi[0] = splat(c, a.norm_s) * es;
    return;
  }
  T ep = es;
  if (a.zeta_p != a.zeta_s) exp_neg(T(splat(c, a.zeta_p) * r), ep);
  const T np = splat(c, a.norm_p) * ep;
  phi[0] = splat(c, a.norm_s) * r * es;
  phi[1] = np * splat(c, dx);
  phi[2] = np * splat(c, dy);
  phi[3] = np * dz;
}

// The functions of one atom at the points z0 + k step, k < nz, of a row
// at displacement (dx, dy) from it, into f[0][k] .. f[3][k] (f[0] alone for H).
template <class V>
[[gnu::always_inline]] inline void row_functions(const centre& a, double dx, double dy, double z0,
                                                 double step, int nz, double* const (&f)[4]) {
  const int m = a.heavy ? 4 : 1;
  const auto at = [&]<class T>(int k) {
    T index{}, c{};
    if constexpr (sizeof(T) == sizeof(double)) {
      index = static_cast<double>(k);
    } else {
      for (int l = 0; l < static_cast<int>(sizeof(T) / sizeof(double)); ++l)
        index[l] = static_cast<double>(k + l);
    }
    T dz = splat(c, z0) + index * splat(c, step);
    dz = dz - splat(c, a.z);
    T phi[4] = {};
    functions(a, dx, dy, dz, phi);
    for (int q = 0; q < 4 && q < m; ++q) store(f[q] + k, phi[q]);
  };
  lanes::lanes_for<V>(0, nz, at);
}

void rows_narrow(const centre& a, double dx, double dy, double z0, double step, int nz,
                 double* const (&f)[4]) {
  row_functions<lanes::v2>(a, dx, dy, z0, step, nz, f);
}

TB_AVX void rows_wide(const centre& a, double dx, double dy, double z0, double step, int nz,
                      double* const (&f)[4]) {
  row_functions<lanes::v4>(a, dx, dy, z0, step, nz, f);
}

// The same values at every width, so the width only sets the speed.
void rows(const centre& a, double dx, double dy, double z0, double step, int nz,
          double* const (&f)[4]) {
  if (simd_width() == 4)
    rows_wide(a, dx, dy, z0, step, nz, f);
  else
    rows_narrow(a, dx, dy, z0, step, nz, f);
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
  for (const centre& a : centres_of(s)) {
    double f[4];
    functions<double>(a, x - a.x, y - a.y, z - a.z, f);
    for (int q = 0; q < (a.heavy ? 4 : 1); ++q) *phi++ = f[q];
  }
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
    std::vector<double> work(4 * static_cast<std::size_t>(nz));
    double* const f[4] = {work.data(), work.data() + nz, work.data() + 2 * nz,
                          work.data() + 3 * nz};
    const double* ca = c;
    for (const centre& a : atoms) {
      const int m = a.heavy ? 4 : 1;
      for (int j = 0; j < ny; ++j) {
        rows(a, x - a.x, coordinate(g, 1, j) - a.y, g.origin[2], g.spacing, nz, f);
        double* row = v + static_cast<std::size_t>(j) * static_cast<std::size_t>(nz);
        if (m == 1) {
          for (int k = 0; k < nz; ++k) row[k] = row[k] + ca[0] * f[0][k];
        } else {
          for (int k = 0; k < nz; ++k)
            row[k] = row[k] +
                     (((ca[0] * f[0][k] + ca[1] * f[1][k]) + ca[2] * f[2][k]) + ca[3] * f[3][k]);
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
        for (int j = 0; j < ny; ++j) {
          const double y = coordinate(g, 1, j);
          std::size_t mu = 0;
          for (const centre& a : atoms) {
            double* column = phi.data() + mu * static_cast<std::size_t>(nz);
            double* const f[4] = {column, column + nz, column + 2 * nz, column + 3 * nz};
            rows(a, x - a.x, y - a.y, g.origin[2], g.spacing, nz, f);
            mu += a.heavy ? 4 : 1;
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
