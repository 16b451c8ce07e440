#include "optimize/model_hessian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <tuple>

#include "core/elements.hpp"

namespace tb::opt {

namespace {

// Lindh's constants in atomic units (hartree, bohr), by row of the periodic
// table (H: 1; C, N, O: 2), turned into eV and Angstrom where used.
constexpr double hartree_ev = 27.211386245988;
constexpr double bohr_a = 0.529177210544;
constexpr double alpha_au[2][2] = {{1.0000, 0.3949}, {0.3949, 0.2800}};  // 1/bohr^2
constexpr double r_ref_au[2][2] = {{1.35, 2.10}, {2.10, 2.53}};          // bohr
constexpr double k_stretch = 0.45 * hartree_ev / (bohr_a * bohr_a);      // eV/Angstrom^2
constexpr double k_bend = 0.15 * hartree_ev;                             // eV/rad^2
constexpr double k_torsion = 0.005 * hartree_ev;                         // eV/rad^2

// Stretches weaker than min_stretch_weight (k of 0.04 eV/Angstrom^2) are
// below what the optimizer adds to every curvature anyway. Pairs at least
// bonded_weight apart hold a molecule together: bends and torsions run over
// them, and pieces that none join are fragments, coupled by one stretch of
// at least fragment_k.
constexpr double min_stretch_weight = 1e-3;
constexpr double bonded_weight = 0.1;
constexpr double fragment_k = 0.5;  // eV/Angstrom^2
// Bends this close to straight are modelled as two perpendicular bends.
constexpr double straight_cos = -0.996;  // about 175 degrees

int row(std::int32_t code) { return code == el_h ? 0 : 1; }

using vec3 = std::array<double, 3>;
vec3 diff(const double* a, const double* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec3 cross(const vec3& a, const vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec3& a) { return std::sqrt(dot(a, a)); }

// The blocks of the model while it is summed: a hash table from atom pairs
// to blocks, so that each term finds its blocks at once.
class block_sums {
 public:
  explicit block_sums(std::size_t expected) { grow(expected); }

  std::array<double, 9>& at(int i, int j) {
    const std::uint64_t key = (static_cast<std::uint64_t>(i) << 32) | static_cast<std::uint32_t>(j);
    std::size_t h = hash(key);
    while (slot_[h] >= 0) {
      if (keys_[h] == key) return blocks_[static_cast<std::size_t>(slot_[h])];
      h = (h + 1) & mask_;
    }
    if (2 * (blocks_.size() + 1) > slot_.size()) {
      grow(2 * slot_.size());
      return at(i, j);
    }
    keys_[h] = key;
    slot_[h] = static_cast<int>(blocks_.size());
    pairs_.push_back({i, j});
    blocks_.push_back({});
    return blocks_.back();
  }

  // The rows of n atoms, each in ascending order of its atoms.
  block_matrix finish(int n) const {
    block_matrix m;
    m.rows.resize(static_cast<std::size_t>(n));
    std::vector<std::size_t> order(blocks_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return pairs_[a] < pairs_[b]; });
    for (const std::size_t k : order) {
      block_matrix::row& r = m.rows[static_cast<std::size_t>(pairs_[k].first)];
      r.atoms.push_back(pairs_[k].second);
      r.blocks.push_back(blocks_[k]);
    }
    return m;
  }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<int> slot_;
  std::vector<std::pair<int, int>> pairs_;
  std::vector<std::array<double, 9>> blocks_;
  std::size_t mask_ = 0;
  int bits_ = 0;

  std::size_t hash(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }
  void grow(std::size_t size) {
    bits_ = 4;
    while ((std::size_t{1} << bits_) < 2 * size) ++bits_;
    keys_.assign(std::size_t{1} << bits_, 0);
    slot_.assign(std::size_t{1} << bits_, -1);
    mask_ = (std::size_t{1} << bits_) - 1;
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      const std::uint64_t key = (static_cast<std::uint64_t>(pairs_[k].first) << 32) |
                                static_cast<std::uint32_t>(pairs_[k].second);
      std::size_t h = hash(key);
      while (slot_[h] >= 0) h = (h + 1) & mask_;
      keys_[h] = key;
      slot_[h] = static_cast<int>(k);
    }
  }
};

// H += k b b^T over the coordinates of the given atoms.
void add_term(block_sums& h, std::span<const int> atoms, const double* b, double k) {
  const std::size_t m = atoms.size();
  for (std::size_t p = 0; p < m; ++p)
    for (std::size_t q = 0; q < m; ++q) {
      // k (b_a b_c): the same bits in the blocks (p, q) and (q, p).
      std::array<double, 9>& blk = h.at(atoms[p], atoms[q]);
      for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) blk[3 * a + c] += k * (b[3 * p + a] * b[3 * q + c]);
    }
}

// The two bends of a straight angle at p1: displacements of p0 and p2 across
// the axis, each direction perpendicular to it and to the other.
void add_straight_bends(block_sums& h, std::span<const int> atoms, const double* p0,
                        const double* p1, const double* p2, double k) {
  const vec3 u = diff(p0, p1), v = diff(p2, p1);
  const double ru = norm(u), rv = norm(v);
  const vec3 axis = {v[0] / rv - u[0] / ru, v[1] / rv - u[1] / ru, v[2] / rv - u[2] / ru};
  // The Cartesian axis least aligned with the molecule's axis starts the pair.
  int least = 0;
  for (int c = 1; c < 3; ++c)
    if (std::fabs(axis[c]) < std::fabs(axis[least])) least = c;
  vec3 t = {0, 0, 0};
  t[least] = 1;
  vec3 e1 = cross(axis, t);
  const double l1 = norm(e1);
  for (double& x : e1) x /= l1;
  vec3 e2 = cross(axis, e1);
  const double l2 = norm(e2);
  for (double& x : e2) x /= l2;
  for (const vec3& e : {e1, e2}) {
    double b[9];
    for (int c = 0; c < 3; ++c) {
      b[c] = e[c] / ru;
      b[6 + c] = e[c] / rv;
      b[3 + c] = -(b[c] + b[6 + c]);
    }
    add_term(h, atoms, b, k);
  }
}

}  // namespace

double bond_weight(std::int32_t a, std::int32_t b, double r) {
  const int i = row(a), j = row(b);
  const double alpha = alpha_au[i][j] / (bohr_a * bohr_a);
  const double r_ref = r_ref_au[i][j] * bohr_a;
  return std::exp(alpha * (r_ref * r_ref - r * r));
}

bool stretch_vector(const double* p0, const double* p1, double b[6]) {
  const vec3 d = diff(p1, p0);
  const double r = norm(d);
  if (!(r > 0.0)) return false;
  for (int c = 0; c < 3; ++c) b[c] = -d[c] / r, b[3 + c] = d[c] / r;
  return true;
}

bool bend_vector(const double* p0, const double* p1, const double* p2, double b[9]) {
  const vec3 u = diff(p0, p1), v = diff(p2, p1);
  const double ru = norm(u), rv = norm(v);
  if (!(ru > 0.0 && rv > 0.0)) return false;
  const double c = std::clamp(dot(u, v) / (ru * rv), -1.0, 1.0);
  const double s = std::sqrt(1.0 - c * c);
  if (!(s > 1e-8)) return false;
  for (int k = 0; k < 3; ++k) {
    b[k] = (c * u[k] / ru - v[k] / rv) / (ru * s);
    b[6 + k] = (c * v[k] / rv - u[k] / ru) / (rv * s);
    b[3 + k] = -(b[k] + b[6 + k]);
  }
  return true;
}

// Blondel and Karplus, J. Comput. Chem. 17, 1132 (1996): the gradient of the
// torsion without the singular terms of the textbook form.
bool torsion_vector(const double* p0, const double* p1, const double* p2, const double* p3,
                    double b[12]) {
  const vec3 f = diff(p0, p1), g = diff(p1, p2), hh = diff(p3, p2);
  const vec3 a = cross(f, g), bb = cross(hh, g);
  const double a2 = dot(a, a), b2 = dot(bb, bb), gl = norm(g);
  if (!(gl > 0.0) || !(a2 > 1e-12 * dot(f, f) * gl * gl) || !(b2 > 1e-12 * dot(hh, hh) * gl * gl))
    return false;
  const double fg = dot(f, g) / (a2 * gl), hg = dot(hh, g) / (b2 * gl);
  for (int k = 0; k < 3; ++k) {
    const double da = a[k] / a2 * gl, db = bb[k] / b2 * gl;
    b[k] = da;
    b[9 + k] = -db;
    b[3 + k] = -da - fg * a[k] + hg * bb[k];
    b[6 + k] = db + fg * a[k] - hg * bb[k];
  }
  return true;
}

double torsion_angle(const double* p0, const double* p1, const double* p2, const double* p3) {
  const vec3 f = diff(p0, p1), g = diff(p1, p2), hh = diff(p3, p2);
  const vec3 a = cross(f, g), bb = cross(hh, g);
  const vec3 ab = cross(a, bb);
  return std::atan2(dot(ab, g) / norm(g), dot(a, bb));
}

block_matrix model_hessian(std::span<const std::int32_t> codes, std::span<const double> positions) {
  const int n = static_cast<int>(codes.size());
  block_sums h(40 * static_cast<std::size_t>(n));
  const auto pos = [&](int i) { return positions.data() + 3 * static_cast<std::size_t>(i); };
  const auto weight = [&](int i, int j) {
    return bond_weight(codes[i], codes[j], norm(diff(pos(i), pos(j))));
  };

  // Stretches over all pairs; neighbour lists for the bends and torsions.
  std::vector<std::vector<std::pair<int, double>>> near(static_cast<std::size_t>(n));
  std::vector<int> piece(static_cast<std::size_t>(n));
  std::iota(piece.begin(), piece.end(), 0);
  const auto root = [&](int i) {
    while (piece[i] != i) i = piece[i] = piece[piece[i]];
    return i;
  };
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) {
      const double w = weight(i, j);
      if (w < min_stretch_weight) continue;
      double b[6];
      const int atoms[2] = {i, j};
      if (stretch_vector(pos(i), pos(j), b)) add_term(h, atoms, b, k_stretch * w);
      if (w >= bonded_weight) {
        near[i].push_back({j, w}), near[j].push_back({i, w});
        piece[root(i)] = root(j);
      }
    }
  for (auto& list : near) std::sort(list.begin(), list.end());

  // Bends i-j-k at j.
  for (int j = 0; j < n; ++j)
    for (std::size_t a = 0; a < near[j].size(); ++a)
      for (std::size_t c = a + 1; c < near[j].size(); ++c) {
        const auto [i, wi] = near[j][a];
        const auto [k, wk] = near[j][c];
        const double kk = k_bend * wi * wk;
        const int atoms[3] = {i, j, k};
        const vec3 u = diff(pos(i), pos(j)), v = diff(pos(k), pos(j));
        if (dot(u, v) < straight_cos * norm(u) * norm(v)) {
          add_straight_bends(h, atoms, pos(i), pos(j), pos(k), kk);
          continue;
        }
        double b[9];
        if (bend_vector(pos(i), pos(j), pos(k), b)) add_term(h, atoms, b, kk);
      }

  // Torsions i-j-k-l about each neighbour pair j < k.
  for (int j = 0; j < n; ++j)
    for (const auto& [k, wjk] : near[j]) {
      if (k < j) continue;
      for (const auto& [i, wij] : near[j]) {
        if (i == k) continue;
        for (const auto& [l, wkl] : near[k]) {
          if (l == j || l == i) continue;
          double b[12];
          const int atoms[4] = {i, j, k, l};
          if (torsion_vector(pos(i), pos(j), pos(k), pos(l), b))
            add_term(h, atoms, b, k_torsion * wij * wjk * wkl);
        }
      }
    }

  // Fragments: joined by a spanning tree of their closest pairs of atoms.
  std::vector<std::tuple<double, int, int>> links;  // distance, atoms i < j
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i)
      if (root(i) != root(j)) links.emplace_back(norm(diff(pos(i), pos(j))), i, j);
  std::sort(links.begin(), links.end());
  for (const auto& [r, i, j] : links) {
    if (root(i) == root(j)) continue;
    piece[root(i)] = root(j);
    double b[6];
    const int atoms[2] = {i, j};
    const double have = k_stretch * weight(i, j);
    if (have < fragment_k && stretch_vector(pos(i), pos(j), b))
      add_term(h, atoms, b, fragment_k - have);
  }
  return h.finish(n);
}

void block_matrix::multiply(const double* x, double* y) const {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    const row& r = rows[i];
    for (std::size_t k = 0; k < r.atoms.size(); ++k) {
      const double* b = r.blocks[k].data();
      const double* v = x + 3 * static_cast<std::size_t>(r.atoms[k]);
      s0 += b[0] * v[0] + b[1] * v[1] + b[2] * v[2];
      s1 += b[3] * v[0] + b[4] * v[1] + b[5] * v[2];
      s2 += b[6] * v[0] + b[7] * v[1] + b[8] * v[2];
    }
    y[3 * i] = s0, y[3 * i + 1] = s1, y[3 * i + 2] = s2;
  }
}

std::vector<double> block_matrix::dense() const {
  const std::size_t n3 = 3 * rows.size();
  std::vector<double> a(n3 * n3, 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t k = 0; k < rows[i].atoms.size(); ++k) {
      const std::size_t j = static_cast<std::size_t>(rows[i].atoms[k]);
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
          a[(3 * i + p) + (3 * j + q) * n3] = rows[i].blocks[k][3 * p + q];
    }
  return a;
}

}  // namespace tb::opt
