#include "optimize/model_hessian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

// The constants of a pair's weight exp(alpha (r_ref^2 - r^2)) in Angstrom.
struct weight_constants {
  double alpha, r_ref2;
};
weight_constants constants_of(std::int32_t a, std::int32_t b) {
  const int i = row(a), j = row(b);
  const double r_ref = r_ref_au[i][j] * bohr_a;
  return {alpha_au[i][j] / (bohr_a * bohr_a), r_ref * r_ref};
}
// Below this exponent a weight is under min_stretch_weight (exp(-7) < 1e-3),
// so the pair is passed over before its exponential.
constexpr double least_exponent = -7.0;

using vec3 = std::array<double, 3>;
vec3 diff(const double* a, const double* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec3 cross(const vec3& a, const vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const vec3& a) { return std::sqrt(dot(a, a)); }

// Where the blocks of the terms go while the pattern is found: atom pairs to
// block numbers, in a table of all pairs for molecules of up to
// dense_atoms atoms (1 MB at most), in a hash table beyond.
constexpr std::size_t dense_atoms = 512;
class block_index {
 public:
  block_index(std::size_t atoms, std::size_t expected) : atoms_(atoms) {
    pairs_.reserve(expected);
    if (atoms <= dense_atoms)
      dense_.assign(atoms * atoms, -1);
    else
      grow(expected);
  }

  int at(int i, int j) {
    if (!dense_.empty()) {
      int& slot = dense_[static_cast<std::size_t>(i) * atoms_ + static_cast<std::size_t>(j)];
      if (slot < 0) slot = static_cast<int>(pairs_.size()), pairs_.push_back({i, j});
      return slot;
    }
    const std::uint64_t key = (static_cast<std::uint64_t>(i) << 32) | static_cast<std::uint32_t>(j);
    std::size_t h = hash(key);
    while (slot_[h] >= 0) {
      if (keys_[h] == key) return slot_[h];
      h = (h + 1) & mask_;
    }
    if (2 * (pairs_.size() + 1) > slot_.size()) {
      grow(2 * slot_.size());
      return at(i, j);
    }
    keys_[h] = key;
    slot_[h] = static_cast<int>(pairs_.size());
    pairs_.push_back({i, j});
    return slot_[h];
  }
  const std::vector<std::pair<int, int>>& pairs() const { return pairs_; }

 private:
  std::size_t atoms_;
  std::vector<int> dense_;
  std::vector<std::uint64_t> keys_;
  std::vector<int> slot_;
  std::vector<std::pair<int, int>> pairs_;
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

// H += k b b^T over the blocks `where` (m x m of them, by rows) of m atoms.
// Of the blocks (p, q) and (q, p) only the one of the lower atom first is
// summed; evaluate copies it to the other, which so gets the same bits.
void add_term(std::vector<std::array<double, 9>>& blocks, const int* where, const int* atoms,
              std::size_t m, const double* b, double k) {
  for (std::size_t p = 0; p < m; ++p) {
    const double* bp = b + 3 * p;
    const double kb[3] = {k * bp[0], k * bp[1], k * bp[2]};
    // The diagonal block, symmetric in itself.
    std::array<double, 9>& d = blocks[static_cast<std::size_t>(where[p * m + p])];
    const double d01 = kb[0] * bp[1], d02 = kb[0] * bp[2], d12 = kb[1] * bp[2];
    d[0] += kb[0] * bp[0], d[4] += kb[1] * bp[1], d[8] += kb[2] * bp[2];
    d[1] += d01, d[3] += d01, d[2] += d02, d[6] += d02, d[5] += d12, d[7] += d12;
    for (std::size_t q = p + 1; q < m; ++q) {
      const double* bq = b + 3 * q;
      if (atoms[p] < atoms[q]) {
        std::array<double, 9>& u = blocks[static_cast<std::size_t>(where[p * m + q])];
        for (int a = 0; a < 3; ++a)
          for (int c = 0; c < 3; ++c) u[3 * a + c] += kb[a] * bq[c];
      } else {
        std::array<double, 9>& l = blocks[static_cast<std::size_t>(where[q * m + p])];
        for (int a = 0; a < 3; ++a)
          for (int c = 0; c < 3; ++c) l[3 * c + a] += kb[a] * bq[c];
      }
    }
  }
}

// The bend's B vector from its arms u = p0 - p1, v = p2 - p1 and their
// lengths.
bool bend_of_arms(const vec3& u, const vec3& v, double ru, double rv, double b[9]) {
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

// The two bends of a straight angle: displacements of its ends across the
// axis, each direction perpendicular to it and to the other.
void straight_bend_vectors(const vec3& u, const vec3& v, double ru, double rv, double b[2][9]) {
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
  const vec3 e[2] = {e1, e2};
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 3; ++c) {
      b[k][c] = e[k][c] / ru;
      b[k][6 + c] = e[k][c] / rv;
      b[k][3 + c] = -(b[k][c] + b[k][6 + c]);
    }
}

}  // namespace

double bond_weight(std::int32_t a, std::int32_t b, double r) {
  const weight_constants w = constants_of(a, b);
  return std::exp(w.alpha * (w.r_ref2 - r * r));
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
  return bend_of_arms(u, v, norm(u), norm(v), b);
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

model_terms::model_terms(std::span<const std::int32_t> codes, std::span<const double> positions)
    : codes_(codes.begin(), codes.end()) {
  find(positions);
  place();
}

bool model_terms::find_again(std::span<const double> positions) {
  std::vector<pair> pairs;
  std::vector<term> terms;
  pairs.swap(pairs_), terms.swap(terms_);
  find(positions);
  const auto same_pair = [](const pair& a, const pair& b) { return a.i == b.i && a.j == b.j; };
  if (terms == terms_ &&
      std::equal(pairs.begin(), pairs.end(), pairs_.begin(), pairs_.end(), same_pair))
    return true;
  place();
  return false;
}

void model_terms::find(std::span<const double> positions) {
  const int n = static_cast<int>(codes_.size());
  const std::span<const std::int32_t> codes(codes_);
  const auto pos = [&](int i) { return positions.data() + 3 * static_cast<std::size_t>(i); };
  pairs_.clear(), terms_.clear();
  terms_.reserve(16 * static_cast<std::size_t>(n));
  int places = 0;  // of the blocks' places the terms so far take
  const auto add = [&](kind k, std::initializer_list<int> atoms, std::initializer_list<int> pairs) {
    term t{k, {0, 0, 0, 0}, places, {0, 0, 0}};
    std::copy(atoms.begin(), atoms.end(), t.atoms);
    std::copy(pairs.begin(), pairs.end(), t.pair);
    places += static_cast<int>(atoms.size() * atoms.size());
    terms_.push_back(t);
  };

  // Stretches; neighbour lists of bonded atoms (and their pairs) for the
  // bends and torsions.
  std::vector<std::array<int, 3>> bonds;  // i, j, pair
  bonds.reserve(4 * static_cast<std::size_t>(n));
  std::vector<int> piece(static_cast<std::size_t>(n));
  std::iota(piece.begin(), piece.end(), 0);
  int pieces = n;
  const auto root = [&](int i) {
    while (piece[i] != i) i = piece[i] = piece[piece[i]];
    return i;
  };
  weight_constants table[2][2];
  for (const std::int32_t a : {el_h, el_c})
    for (const std::int32_t b : {el_h, el_c}) table[row(a)][row(b)] = constants_of(a, b);
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) {
      const weight_constants c = table[row(codes[i])][row(codes[j])];
      const double r = norm(diff(pos(i), pos(j)));
      const double exponent = c.alpha * (c.r_ref2 - r * r);
      if (exponent < least_exponent) continue;
      const double w = std::exp(exponent);
      if (w < min_stretch_weight) continue;
      const int pair = static_cast<int>(pairs_.size());
      pairs_.push_back({i, j, c.alpha, c.r_ref2});
      add(kind::stretch, {i, j}, {pair});
      if (w >= bonded_weight) {
        bonds.push_back({i, j, pair});
        const int a = root(i), b = root(j);
        if (a != b) piece[a] = b, --pieces;
      }
    }
  // Each atom's bonded neighbours (atom, pair) in ascending order, in one
  // array by atoms.
  std::vector<std::size_t> near_start(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& b : bonds) ++near_start[b[0] + 1], ++near_start[b[1] + 1];
  for (int i = 0; i < n; ++i) near_start[i + 1] += near_start[i];
  std::vector<std::pair<int, int>> near_list(near_start[static_cast<std::size_t>(n)]);
  {
    std::vector<std::size_t> fill(near_start.begin(), near_start.end() - 1);
    for (const auto& b : bonds)
      near_list[fill[b[0]]++] = {b[1], b[2]}, near_list[fill[b[1]]++] = {b[0], b[2]};
  }
  const auto near = [&](int i) {
    return std::span<const std::pair<int, int>>(near_list.data() + near_start[i],
                                                near_list.data() + near_start[i + 1]);
  };
  for (int i = 0; i < n; ++i)
    std::sort(near_list.begin() + static_cast<std::ptrdiff_t>(near_start[i]),
              near_list.begin() + static_cast<std::ptrdiff_t>(near_start[i + 1]));
  for (int j = 0; j < n; ++j)
    for (std::size_t a = 0; a < near(j).size(); ++a)
      for (std::size_t c = a + 1; c < near(j).size(); ++c)
        add(kind::bend, {near(j)[a].first, j, near(j)[c].first},
            {near(j)[a].second, near(j)[c].second});
  for (int j = 0; j < n; ++j)
    for (const auto& [k, jk] : near(j)) {
      if (k < j) continue;
      for (const auto& [i, ij] : near(j)) {
        if (i == k) continue;
        for (const auto& [l, kl] : near(k))
          if (l != j && l != i) add(kind::torsion, {i, j, k, l}, {ij, jk, kl});
      }
    }
  // Fragments: joined by a spanning tree of their closest pairs of atoms.
  std::vector<std::tuple<double, int, int>> links;  // distance, atoms i < j
  if (pieces > 1)
    for (int j = 1; j < n; ++j)
      for (int i = 0; i < j; ++i)
        if (root(i) != root(j)) links.emplace_back(norm(diff(pos(i), pos(j))), i, j);
  std::sort(links.begin(), links.end());
  for (const auto& [r, i, j] : links) {
    if (root(i) == root(j)) continue;
    piece[root(i)] = root(j);
    const weight_constants c = table[row(codes[i])][row(codes[j])];
    pairs_.push_back({i, j, c.alpha, c.r_ref2});
    add(kind::link, {i, j}, {static_cast<int>(pairs_.size()) - 1});
  }
}

void model_terms::place() {
  const int n = static_cast<int>(codes_.size());
  block_index index(static_cast<std::size_t>(n), 40 * static_cast<std::size_t>(n));
  // Every atom's own block first, so the diagonal exists even where nothing
  // holds an atom.
  for (int i = 0; i < n; ++i) index.at(i, i);
  where_.clear();
  where_.reserve(16 * terms_.size());
  for (const term& t : terms_) {
    const int m = t.what == kind::torsion ? 4 : t.what == kind::bend ? 3 : 2;
    for (int p = 0; p < m; ++p)
      for (int q = 0; q < m; ++q) where_.push_back(index.at(t.atoms[p], t.atoms[q]));
  }
  // The pattern: rows by atom, each in ascending order of its atoms; where_
  // is turned from block numbers into places in the rows.
  const auto& pairs = index.pairs();
  // Counted into rows, then each row (a few dozen blocks) sorted.
  pattern_.start.assign(static_cast<std::size_t>(n) + 1, 0);
  for (const auto& pr : pairs) ++pattern_.start[static_cast<std::size_t>(pr.first) + 1];
  for (int i = 0; i < n; ++i) pattern_.start[i + 1] += pattern_.start[i];
  std::vector<std::size_t> order(pairs.size()),
      fill(pattern_.start.begin(), pattern_.start.end() - 1);
  for (std::size_t k = 0; k < pairs.size(); ++k)
    order[fill[static_cast<std::size_t>(pairs[k].first)]++] = k;
  for (int i = 0; i < n; ++i)
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(pattern_.start[i]),
              order.begin() + static_cast<std::ptrdiff_t>(pattern_.start[i + 1]),
              [&](std::size_t a, std::size_t b) { return pairs[a].second < pairs[b].second; });
  std::vector<int> place(pairs.size());
  pattern_.atoms.resize(pairs.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    place[order[k]] = static_cast<int>(k);
    pattern_.atoms[k] = pairs[order[k]].second;
  }
  for (int& w : where_) w = place[static_cast<std::size_t>(w)];
  mirror_.clear();
  // Each block (i, j), i < j, and its mirror (j, i), found in row j.
  for (int i = 0; i < n; ++i)
    for (std::size_t k = pattern_.start[i]; k < pattern_.start[i + 1]; ++k) {
      const int j = pattern_.atoms[k];
      if (j <= i) continue;
      const auto first = pattern_.atoms.begin() + static_cast<std::ptrdiff_t>(pattern_.start[j]);
      const auto last = pattern_.atoms.begin() + static_cast<std::ptrdiff_t>(pattern_.start[j + 1]);
      mirror_.push_back(static_cast<int>(k));
      mirror_.push_back(
          static_cast<int>(std::lower_bound(first, last, i) - pattern_.atoms.begin()));
    }
}

void model_terms::evaluate(std::span<const double> positions, block_matrix& h) const {
  const auto pos = [&](int i) { return positions.data() + 3 * static_cast<std::size_t>(i); };
  if (h.start != pattern_.start || h.atoms != pattern_.atoms)
    h.start = pattern_.start, h.atoms = pattern_.atoms;
  h.blocks.assign(pattern_.atoms.size(), {});
  values_.resize(pairs_.size());
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    const pair& pr = pairs_[p];
    const vec3 e = diff(pos(pr.i), pos(pr.j));
    const double r = norm(e);
    pair_value& v = values_[p];
    v.weight = std::exp(pr.alpha * (pr.r_ref2 - r * r));
    v.apart = r > 0.0;
    if (v.apart)
      for (int c = 0; c < 3; ++c) v.unit[c] = e[c] / r;
  }
  // A stretch's B vector is its pair's unit vector, the same bits as
  // stretch_vector gives.
  const auto stretch = [&](const pair_value& v, double b[6]) {
    if (!v.apart) return false;
    for (int c = 0; c < 3; ++c) b[c] = v.unit[c], b[3 + c] = -v.unit[c];
    return true;
  };
  for (const term& t : terms_) {
    const int* at = t.atoms;
    const int* where = where_.data() + t.where;
    const auto w = [&](int a, int) { return values_[static_cast<std::size_t>(t.pair[a])].weight; };
    double b[12];
    switch (t.what) {
      case kind::stretch:
        if (stretch(values_[static_cast<std::size_t>(t.pair[0])], b))
          add_term(h.blocks, where, at, 2, b, k_stretch * w(0, 1));
        break;
      case kind::link: {
        const double have = k_stretch * w(0, 1);
        if (have < fragment_k && stretch(values_[static_cast<std::size_t>(t.pair[0])], b))
          add_term(h.blocks, where, at, 2, b, fragment_k - have);
        break;
      }
      case kind::bend: {
        const double k = k_bend * w(0, 1) * w(1, 2);
        const vec3 u = diff(pos(at[0]), pos(at[1])), v = diff(pos(at[2]), pos(at[1]));
        const double ru = norm(u), rv = norm(v);
        if (dot(u, v) < straight_cos * ru * rv) {
          double two[2][9];
          straight_bend_vectors(u, v, ru, rv, two);
          add_term(h.blocks, where, at, 3, two[0], k);
          add_term(h.blocks, where, at, 3, two[1], k);
        } else if (bend_of_arms(u, v, ru, rv, b)) {
          add_term(h.blocks, where, at, 3, b, k);
        }
        break;
      }
      case kind::torsion:
        if (torsion_vector(pos(at[0]), pos(at[1]), pos(at[2]), pos(at[3]), b))
          add_term(h.blocks, where, at, 4, b, k_torsion * w(0, 1) * w(1, 2) * w(2, 3));
        break;
    }
  }
  for (std::size_t m = 0; m < mirror_.size(); m += 2) {
    const std::array<double, 9>& u = h.blocks[static_cast<std::size_t>(mirror_[m])];
    std::array<double, 9>& l = h.blocks[static_cast<std::size_t>(mirror_[m + 1])];
    for (int a = 0; a < 3; ++a)
      for (int c = 0; c < 3; ++c) l[3 * c + a] = u[3 * a + c];
  }
}

block_matrix model_hessian(std::span<const std::int32_t> codes, std::span<const double> positions) {
  block_matrix h;
  model_terms(codes, positions).evaluate(positions, h);
  return h;
}

void block_matrix::multiply(const double* x, double* y) const {
  const std::size_t n = start.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const double* b = blocks[k].data();
      const double* v = x + 3 * static_cast<std::size_t>(atoms[k]);
      s0 += b[0] * v[0] + b[1] * v[1] + b[2] * v[2];
      s1 += b[3] * v[0] + b[4] * v[1] + b[5] * v[2];
      s2 += b[6] * v[0] + b[7] * v[1] + b[8] * v[2];
    }
    y[3 * i] = s0, y[3 * i + 1] = s1, y[3 * i + 2] = s2;
  }
}

std::vector<double> block_matrix::dense() const {
  const std::size_t n = start.size() - 1, n3 = 3 * n;
  std::vector<double> a(n3 * n3, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      const std::size_t j = static_cast<std::size_t>(atoms[k]);
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) a[(3 * i + p) + (3 * j + q) * n3] = blocks[k][3 * p + q];
    }
  return a;
}

}  // namespace tb::opt
