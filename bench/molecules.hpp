// The molecules of the benchmarks: the bundled examples and generated ones of
// chosen size, an alkane chain C_m H_2m+2 (n = 6m + 2 orbitals) and a planar
// hexagonal C-H flake C_6k^2 H_6k (n = 24k^2 + 6k).
#pragma once

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tbrelax/calculator.hpp>

namespace tbbench {

struct atom {
  char el;
  double x, y, z;
};

// The atoms as the public library's molecule.
inline tb::molecule to_molecule(const std::vector<atom>& atoms) {
  std::vector<std::string> symbols;
  std::vector<double> xyz;
  for (const atom& a : atoms) {
    symbols.emplace_back(1, a.el);
    xyz.insert(xyz.end(), {a.x, a.y, a.z});
  }
  return tb::molecule(symbols, xyz);
}

inline std::string to_xyz(const std::vector<atom>& atoms, const std::string& title) {
  std::ostringstream o;
  o.precision(17);
  o << atoms.size() << "\n" << title << "\n";
  for (const atom& a : atoms) o << a.el << " " << a.x << " " << a.y << " " << a.z << "\n";
  return o.str();
}

// Zigzag chain in the xy plane, C-C 1.54 and C-H 1.09 Angstrom, tetrahedral.
inline std::vector<atom> alkane(int m) {
  std::vector<atom> atoms;
  const double dx = 1.257, dy = 0.889, hy = 0.629, hz = 0.890;
  for (int i = 0; i < m; ++i) {
    const double x = i * dx, y = (i % 2) ? dy : 0.0, side = (i % 2) ? 1.0 : -1.0;
    atoms.push_back({'C', x, y, 0.0});
    atoms.push_back({'H', x, y + side * hy, hz});
    atoms.push_back({'H', x, y + side * hy, -hz});
  }
  const double ye = ((m - 1) % 2) ? dy : 0.0;
  atoms.push_back({'H', -1.03, 0.36, 0.0});
  atoms.push_back({'H', (m - 1) * dx + 1.03, ye + (((m - 1) % 2) ? -0.36 : 0.36), 0.0});
  return atoms;
}

// Hexagon of hexagons with k rings on a side (k = 2: coronene), C-C 1.42
// Angstrom; every carbon with two carbon neighbours carries one H, 1.09
// Angstrom out along the bisector.
inline std::vector<atom> flake(int k) {
  const double d = 1.42, pi = 3.14159265358979323846;
  std::map<std::pair<long, long>, std::pair<double, double>> c;
  for (int i = -(k - 1); i <= k - 1; ++i)
    for (int j = -(k - 1); j <= k - 1; ++j) {
      if (std::abs(i + j) > k - 1) continue;
      const double cx = std::sqrt(3.0) * d * (i + 0.5 * j), cy = 1.5 * d * j;
      for (int v = 0; v < 6; ++v) {
        const double a = pi / 6 + v * pi / 3;
        const double x = cx + d * std::cos(a), y = cy + d * std::sin(a);
        c[{std::lround(x * 1000), std::lround(y * 1000)}] = {x, y};
      }
    }
  std::vector<atom> atoms;
  for (const auto& [key, p] : c) atoms.push_back({'C', p.first, p.second, 0.0});
  const std::size_t nc = atoms.size();
  for (std::size_t a = 0; a < nc; ++a) {
    double sx = 0, sy = 0;
    int nb = 0;
    for (std::size_t b = 0; b < nc; ++b) {
      const double ex = atoms[b].x - atoms[a].x, ey = atoms[b].y - atoms[a].y;
      const double r = std::sqrt(ex * ex + ey * ey);
      if (b != a && r < 1.2 * d) sx += ex / r, sy += ey / r, ++nb;
    }
    if (nb == 2) {
      const double r = std::sqrt(sx * sx + sy * sy);
      atoms.push_back({'H', atoms[a].x - 1.09 * sx / r, atoms[a].y - 1.09 * sy / r, 0.0});
    }
  }
  return atoms;
}

// Buckminsterfullerene C60: the truncated icosahedron whose vertices are the
// even permutations of (0, +-1, +-3 phi), (+-1, +-(2 + phi), +-2 phi) and
// (+-phi, +-2, +-(2 phi + 1)), edges of 2, scaled to bonds of 1.40 Angstrom.
inline std::vector<atom> fullerene() {
  const double phi = (1.0 + std::sqrt(5.0)) / 2.0, scale = 0.7;
  const double base[3][3] = {{0, 1, 3 * phi}, {1, 2 + phi, 2 * phi}, {phi, 2, 2 * phi + 1}};
  std::vector<atom> atoms;
  for (const auto& b : base)
    for (int sign = 0; sign < 8; ++sign) {
      const double v[3] = {sign & 1 ? -b[0] : b[0], sign & 2 ? -b[1] : b[1],
                           sign & 4 ? -b[2] : b[2]};
      if ((b[0] == 0 && (sign & 1)) || (b[1] == 0 && (sign & 2))) continue;  // -0 is +0
      for (int shift = 0; shift < 3; ++shift)  // the even (cyclic) permutations
        atoms.push_back(
            {'C', scale * v[shift], scale * v[(shift + 1) % 3], scale * v[(shift + 2) % 3]});
    }
  return atoms;
}

}  // namespace tbbench
