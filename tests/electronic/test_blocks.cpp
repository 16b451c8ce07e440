// The overlap and Hamiltonian matrices: the listed small molecules element by
// element, the structural invariants, the invariance under renumbering and
// rigid motion, and the bitwise agreement of a block rebuilt alone with the
// full build (the electronic forces depend on it).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "electronic/blocks.hpp"
#include "integrals/overlap.hpp"
#include "support/support.hpp"

namespace {

using tb::el_c;
using tb::el_h;
using tb::el_n;
using tb::el_o;

struct atom {
  char sym;
  double x, y, z;
};

std::string xyz_text(const std::vector<atom>& atoms) {
  std::string t = std::to_string(atoms.size()) + "\ntest\n";
  char line[128];
  for (const atom& a : atoms) {
    std::snprintf(line, sizeof line, "%c %.17g %.17g %.17g\n", a.sym, a.x, a.y, a.z);
    t += line;
  }
  return t;
}

// A molecule read through the input reader, with S and H built.
struct molecule {
  tb::state s;
  tb::rmat S, H;
  std::vector<int> first;  // first orbital of each atom, 1-based; first[0] unused

  explicit molecule(const std::vector<atom>& atoms) {
    tbtest::load_molecule(s, xyz_text(atoms));
    int o = 1;
    first.assign(1, 0);
    for (int a = 1; a <= s.at_count; ++a) {
      first.push_back(o);
      o += s.at_type(a) == el_h ? 1 : 4;
    }
    EXPECT_EQ(o - 1, s.wfunc_count);
    build();
  }
  int n() const { return s.wfunc_count; }
  int norb(int a) const { return s.at_type(a) == el_h ? 1 : 4; }
  void build() {
    S.release_if_allocated();
    H.release_if_allocated();
    S.allocate("smat", n(), n());
    H.allocate("hmat", n(), n());
    tb::build_s(s, S);
    tb::build_h(s, H, S);
  }
};

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// 1e-15 relative: the test evaluates the same closed expression as the build
// but in its own order and precision; the two may differ by a few roundings.
void expect_close(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-15 * std::fabs(want)) << what;
}

// The distance factor of the Hamiltonian, from the tables.
double factor(const tb::state& s, int ta, int tb, double r) {
  return s.k0(ta, tb) * std::exp(-s.delta(ta, tb) * (r - s.r0(ta, tb)));
}

// Exact symmetry, unit diagonal blocks of S, on-site energies on the diagonal
// of H, and zeros between different orbitals of one atom.
void expect_structure(const molecule& m) {
  const int n = m.n();
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      EXPECT_TRUE(same_bits(m.S(i, j), m.S(j, i))) << "S(" << i << "," << j << ")";
      EXPECT_TRUE(same_bits(m.H(i, j), m.H(j, i))) << "H(" << i << "," << j << ")";
    }
  for (int a = 1; a <= m.s.at_count; ++a) {
    const int t = m.s.at_type(a), o = m.first[a];
    for (int j = 0; j < m.norb(a); ++j)
      for (int i = 0; i < m.norb(a); ++i) {
        SCOPED_TRACE("atom " + std::to_string(a) + " orbitals " + std::to_string(i) + "," +
                     std::to_string(j));
        EXPECT_EQ(m.S(o + i, o + j), i == j ? 1.0 : 0.0);
        EXPECT_EQ(m.H(o + i, o + j), i == j ? m.s.h(t, i == 0 ? 1 : 2) : 0.0);
      }
  }
}

TEST(Blocks, SingleAtomsGiveUnitSAndOnSiteH) {
  const struct {
    char sym;
    std::vector<double> onsite;
  } cases[] = {
      {'H', {-10.7}},
      {'C', {-16.157972, -10.078261, -10.078261, -10.078261}},
      {'N', {-23.753608060128023, -10.961350662538958, -10.961350662538958, -10.961350662538958}},
      {'O', {-22.092416999000033, -11.255111473843405, -11.255111473843405, -11.255111473843405}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.sym));
    molecule m({{c.sym, 0.3, -0.2, 1.5}});
    ASSERT_EQ(m.n(), static_cast<int>(c.onsite.size()));
    for (int j = 1; j <= m.n(); ++j)
      for (int i = 1; i <= m.n(); ++i) {
        EXPECT_EQ(m.S(i, j), i == j ? 1.0 : 0.0);
        EXPECT_EQ(m.H(i, j), i == j ? c.onsite[static_cast<std::size_t>(i - 1)] : 0.0);
      }
  }
}

TEST(Blocks, HydrogenMolecule) {
  molecule m({{'H', 0, 0, 0}, {'H', 0, 0, 0.74}});
  expect_structure(m);
  const long double q = 0.74L * 2.456644L;
  const double s12 = static_cast<double>(std::exp(-q) * (1 + q + q * q / 3));
  expect_close(m.S(1, 2), s12, "S(1,2)");
  EXPECT_EQ(m.H(1, 1), -10.7);
  EXPECT_EQ(m.H(2, 2), -10.7);
  const double h12 = -10.7 * s12 * 1.68 * std::exp(-0.13 * (0.74 - 0.75));
  expect_close(m.H(1, 2), h12, "H(1,2)");
  EXPECT_LT(m.H(1, 2), -10.7 * s12 * 1.68);  // r < r0: the factor exceeds k0
}

// H at the origin and C on +x, in both input orders and with the positions
// exchanged: the sign of the s-p element follows the direction of the bond.
TEST(Blocks, HydrogenCarbonOnX) {
  const double r = 1.09;
  molecule hc({{'H', 0, 0, 0}, {'C', r, 0, 0}});
  expect_structure(hc);
  const double I0 = tb::in1s2s(hc.s, r, el_c), I1 = tb::in1s2p(hc.s, r, el_c);
  ASSERT_GT(I0, 0.0);
  ASSERT_LT(I1, 0.0);
  const double F = factor(hc.s, el_h, el_c, r);

  EXPECT_EQ(hc.S(1, 2), I0);  // H 1s, C s
  EXPECT_EQ(hc.S(1, 3), I1);  // H 1s, C px: the px lobe points away from H
  EXPECT_EQ(hc.S(1, 4), 0.0);
  EXPECT_EQ(hc.S(1, 5), 0.0);
  expect_close(hc.H(1, 2), 0.5 * (-10.7 + -16.157972) * I0 * F, "H(1,2)");
  expect_close(hc.H(1, 3), 0.5 * (-10.7 + -10.078261) * I1 * F, "H(1,3)");
  EXPECT_LT(hc.H(1, 2), 0.0);
  EXPECT_GT(hc.H(1, 3), 0.0);
  EXPECT_EQ(hc.H(1, 4), 0.0);
  EXPECT_EQ(hc.H(2, 2), -16.157972);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(hc.H(i, i), -10.078261);

  // C first at the origin: H lies on +x of C, the C px lobe points at it.
  molecule ch({{'C', 0, 0, 0}, {'H', r, 0, 0}});
  expect_structure(ch);
  EXPECT_EQ(ch.S(1, 5), I0);
  EXPECT_EQ(ch.S(2, 5), -I1);
  EXPECT_GT(ch.S(2, 5), 0.0);
  EXPECT_EQ(ch.S(3, 5), 0.0);
  EXPECT_EQ(ch.S(4, 5), 0.0);

  // C first but at +x, H at the origin: the same geometry as hc, renumbered.
  molecule ch2({{'C', r, 0, 0}, {'H', 0, 0, 0}});
  expect_structure(ch2);
  EXPECT_EQ(ch2.S(2, 5), hc.S(1, 3));
  const int perm[] = {0, 5, 1, 2, 3, 4};  // hc orbital -> ch2 orbital
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(ch2.S(perm[i], perm[j]), hc.S(i, j)) << i << "," << j;
      EXPECT_EQ(ch2.H(perm[i], perm[j]), hc.H(i, j)) << i << "," << j;
    }
}

TEST(Blocks, CarbonOxygenOnZ) {
  const double r = 1.2;
  molecule m({{'C', 0, 0, 0}, {'O', 0, 0, r}});
  expect_structure(m);
  const tb::param& p = m.s;
  const double ss = tb::in2s2s(p, r, el_c, el_o), sp = tb::in2s2p(p, r, el_c, el_o),
               ps = tb::in2s2p(p, r, el_o, el_c), sig = tb::in2p2pq(p, r, el_c, el_o),
               pi = tb::in2p2ppi(p, r, el_c, el_o);
  // Orbitals: C s px py pz = 1..4, O s px py pz = 5..8.
  tb::rmat want("want", 4, 4);
  want.fill(0.0);
  want(1, 1) = ss;
  want(1, 4) = sp;
  want(4, 1) = -ps;
  want(4, 4) = sig;
  want(2, 2) = pi;
  want(3, 3) = pi;
  EXPECT_GT(ss, 0.0);
  EXPECT_LT(sp, 0.0);
  EXPECT_GT(-ps, 0.0);
  EXPECT_LT(sig, 0.0);
  EXPECT_GT(pi, 0.0);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(m.S(i, 4 + j), want(i, j)) << i << "," << j;

  const double F = factor(m.s, el_c, el_o, r);
  const double hCs = -16.157972, hCp = -10.078261, hOs = -22.092416999000033,
               hOp = -11.255111473843405;
  expect_close(m.H(1, 5), 0.5 * (hCs + hOs) * ss * F, "H(C s, O s)");
  expect_close(m.H(1, 8), 0.5 * (hCs + hOp) * sp * F, "H(C s, O pz)");
  expect_close(m.H(4, 5), 0.5 * (hOs + hCp) * -ps * F, "H(C pz, O s)");
  expect_close(m.H(4, 8), 0.5 * (hCp + hOp) * sig * F, "H(C pz, O pz)");
  expect_close(m.H(2, 6), 0.5 * (hCp + hOp) * pi * F, "H(C px, O px)");
  EXPECT_EQ(m.H(3, 7), m.H(2, 6));
  EXPECT_LT(m.H(1, 5), 0.0);
  EXPECT_GT(m.H(1, 8), 0.0);
  EXPECT_LT(m.H(4, 5), 0.0);
  EXPECT_GT(m.H(4, 8), 0.0);
  EXPECT_LT(m.H(2, 6), 0.0);
  for (int j = 1; j <= 4; ++j)
    for (int i = 1; i <= 4; ++i)
      if (want(i, j) == 0.0) {
        EXPECT_EQ(m.H(i, 4 + j), 0.0) << i << "," << j;
      }
}

// A molecule with every element and every kind of pair (H-H, H-heavy both
// ways, N-N and N-O with the mean-exponent s-p form), no two coordinates
// equal, so no element is zero by symmetry.
const std::vector<atom> kMixed = {{'C', 0.0123, -0.0211, 0.0317}, {'O', 1.2034, 0.1021, -0.0513},
                                  {'N', -0.7311, 1.1893, 0.1207}, {'H', -0.5122, -0.9674, -0.1143},
                                  {'H', -1.7244, 1.0321, 0.0866}, {'C', -0.2151, 2.4882, -0.2361},
                                  {'O', 0.9015, 2.7712, 0.5132},  {'H', 0.6105, 3.551, 0.9003},
                                  {'N', 2.2047, -0.9132, 0.4079}};

TEST(Blocks, MixedMoleculeStructure) {
  molecule m(kMixed);
  expect_structure(m);
  // Every inter-atomic element is non-zero for this geometry.
  for (int b = 1; b <= m.s.at_count; ++b)
    for (int a = 1; a < b; ++a)
      for (int j = 0; j < m.norb(b); ++j)
        for (int i = 0; i < m.norb(a); ++i)
          EXPECT_NE(m.S(m.first[a] + i, m.first[b] + j), 0.0) << a << "," << b;
}

// Renumbering the atoms renumbers the orbitals and changes no bit: the
// integrals are symmetric to the bit, the direction cosines only change sign,
// and the pair tables are symmetric.
TEST(Blocks, SwappingTwoAtomsPermutesSAndHBitForBit) {
  molecule ref(kMixed);
  const int na = ref.s.at_count;
  for (int u = 1; u <= na; ++u)
    for (int v = u + 1; v <= na; ++v) {
      SCOPED_TRACE("swap " + std::to_string(u) + " " + std::to_string(v));
      std::vector<atom> atoms = kMixed;
      std::swap(atoms[static_cast<std::size_t>(u - 1)], atoms[static_cast<std::size_t>(v - 1)]);
      molecule sw(atoms);
      // Orbital map ref -> sw: atom a of ref is atom pa of sw.
      std::vector<int> map(static_cast<std::size_t>(ref.n() + 1));
      for (int a = 1; a <= na; ++a) {
        const int pa = a == u ? v : a == v ? u : a;
        for (int i = 0; i < ref.norb(a); ++i)
          map[static_cast<std::size_t>(ref.first[a] + i)] = sw.first[pa] + i;
      }
      int bad = 0;
      for (int j = 1; j <= ref.n(); ++j)
        for (int i = 1; i <= ref.n(); ++i) {
          const int pi = map[static_cast<std::size_t>(i)], pj = map[static_cast<std::size_t>(j)];
          if (!same_bits(sw.S(pi, pj), ref.S(i, j)) || !same_bits(sw.H(pi, pj), ref.H(i, j))) {
            ++bad;
            ADD_FAILURE() << "orbitals " << i << "," << j << ": S " << sw.S(pi, pj) << " vs "
                          << ref.S(i, j) << ", H " << sw.H(pi, pj) << " vs " << ref.H(i, j);
          }
        }
      EXPECT_EQ(bad, 0);
    }
}

// A rigid motion x' = Q x + d carries each p triple like a vector and leaves
// the s orbitals alone: S' = U S U^T and H' = U H U^T, U = 1 on s, Q on p.
// On s-s elements that says they are unchanged; it implies the invariance of
// the eigenvalues of S and H.
TEST(Blocks, RigidMotionRotatesPBlocksAndKeepsTheRest) {
  molecule ref(kMixed);
  molecule mv(kMixed);
  // Rotation by 0.7 rad about (1, 2, 3)/sqrt(14), then a shift.
  const double ax[3] = {1 / std::sqrt(14.0), 2 / std::sqrt(14.0), 3 / std::sqrt(14.0)};
  const double c = std::cos(0.7), sn = std::sin(0.7);
  double Q[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Q[i][j] = (1 - c) * ax[i] * ax[j] + (i == j ? c : 0.0);
  Q[0][1] -= sn * ax[2], Q[0][2] += sn * ax[1], Q[1][0] += sn * ax[2];
  Q[1][2] -= sn * ax[0], Q[2][0] -= sn * ax[1], Q[2][1] += sn * ax[0];
  const double d[3] = {0.31, -1.27, 2.53};
  for (int a = 1; a <= ref.s.at_count; ++a) {
    const double v[3] = {ref.s.x(a), ref.s.y(a), ref.s.z(a)};
    double w[3];
    for (int i = 0; i < 3; ++i) w[i] = Q[i][0] * v[0] + Q[i][1] * v[1] + Q[i][2] * v[2] + d[i];
    mv.s.x(a) = w[0], mv.s.y(a) = w[1], mv.s.z(a) = w[2];
  }
  mv.build();

  const int n = ref.n();
  tb::rmat U("U", n, n);
  U.fill(0.0);
  for (int a = 1; a <= ref.s.at_count; ++a) {
    const int o = ref.first[a];
    U(o, o) = 1;
    if (ref.norb(a) == 4)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) U(o + 1 + i, o + 1 + j) = Q[i][j];
  }
  auto rotated = [&](const tb::rmat& M, int i, int j) {
    long double acc = 0;
    for (int k = 1; k <= n; ++k)
      for (int l = 1; l <= n; ++l) acc += static_cast<long double>(U(i, k)) * M(k, l) * U(j, l);
    return static_cast<double>(acc);
  };
  std::vector<int> type_of(static_cast<std::size_t>(n + 1));
  for (int a = 1; a <= ref.s.at_count; ++a)
    for (int i = 0; i < ref.norb(a); ++i)
      type_of[static_cast<std::size_t>(ref.first[a] + i)] = ref.s.at_type(a);
  // The motion moves coordinates of a few Angstrom by ~5e-16, and S by at most
  // ~5/Angstrom times that (measured 4e-16): 5e-15 on S, and on H, which scales
  // S by up to 25 eV, 1e-13 (measured 2e-14). N-O p-p elements also carry the
  // cancellation noise of the close-exponent integrals, which is not smooth in
  // r: 2e-13 relative at 1.5 Angstrom, the shortest N-O distance here
  // (measured 7e-14 on S, 1.5e-12 on H), so 2e-13 and 5e-12 for those.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) {
      const int ti = type_of[static_cast<std::size_t>(i)],
                tj = type_of[static_cast<std::size_t>(j)];
      const bool no = (ti == el_n && tj == el_o) || (ti == el_o && tj == el_n);
      EXPECT_NEAR(mv.S(i, j), rotated(ref.S, i, j), no ? 2e-13 : 5e-15) << "S " << i << "," << j;
      EXPECT_NEAR(mv.H(i, j), rotated(ref.H, i, j), no ? 5e-12 : 1e-13) << "H " << i << "," << j;
    }
}

// A block rebuilt alone writes exactly its own elements, reads only its own S
// elements, and gives the bits of the full build; so does the rebuild of the
// blocks of one displaced atom, as the forces do it.
TEST(Blocks, BlockRebuiltAloneMatchesFullBuild) {
  molecule m(kMixed);
  const int n = m.n(), na = m.s.at_count;
  const double nan = std::nan("");
  tb::rmat S("S", n, n), H("H", n, n), Sb("Sb", n, n);
  for (int b = 1; b <= na; ++b)
    for (int a = 1; a <= b; ++a) {
      SCOPED_TRACE("block " + std::to_string(a) + "," + std::to_string(b));
      const int oa = m.first[a], ob = m.first[b];
      auto inside = [&](int i, int j) {
        return i >= oa && i < oa + m.norb(a) && j >= ob && j < ob + m.norb(b);
      };
      // Sb: the S of this block only, NaN elsewhere.
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) {
          S(i, j) = nan;
          H(i, j) = nan;
          Sb(i, j) = inside(i, j) ? m.S(i, j) : nan;
        }
      tb::s_block(m.s, S, a, b, oa, ob);
      tb::h_block(m.s, H, Sb, a, b, oa, ob);
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i)
          if (inside(i, j)) {
            EXPECT_TRUE(same_bits(S(i, j), m.S(i, j))) << "S " << i << "," << j;
            EXPECT_TRUE(same_bits(H(i, j), m.H(i, j))) << "H " << i << "," << j;
          } else {
            EXPECT_TRUE(std::isnan(S(i, j))) << "S written at " << i << "," << j;
            EXPECT_TRUE(std::isnan(H(i, j))) << "H written at " << i << "," << j;
          }
    }

  // Displace each atom along each axis, rebuild its blocks into copies of the
  // undisplaced matrices, and compare with a full build at the displaced
  // geometry.
  for (int k = 1; k <= na; ++k)
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE("atom " + std::to_string(k) + " axis " + std::to_string(axis));
      molecule d(kMixed);
      tb::rvec& coord = axis == 0 ? d.s.x : axis == 1 ? d.s.y : d.s.z;
      coord(k) += 1e-7;
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) S(i, j) = m.S(i, j), H(i, j) = m.H(i, j);
      for (int b = 1; b <= na; ++b) {
        const int lo = std::min(k, b), hi = std::max(k, b);
        tb::s_block(d.s, S, lo, hi, d.first[lo], d.first[hi]);
        tb::h_block(d.s, H, S, lo, hi, d.first[lo], d.first[hi]);
      }
      d.build();
      for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= j; ++i) {
          EXPECT_TRUE(same_bits(S(i, j), d.S(i, j))) << "S " << i << "," << j;
          EXPECT_TRUE(same_bits(H(i, j), d.H(i, j))) << "H " << i << "," << j;
        }
    }
}

// The forces rebuild an atom's blocks into strips: column first(k) + r of the
// displaced S and H, whole, lands in strip column 4c + r + 1, the blocks
// after the atom transposed. Each strip must equal that column of the full,
// mirrored build at the displaced geometry, and nothing else may be written.
TEST(Blocks, RebuildIntoStripsGivesWholeColumnsOfTheFullBuild) {
  const int n = molecule(kMixed).n(), na = molecule(kMixed).s.at_count;
  const double nan = std::nan("");
  tb::rmat S("S", n, 12), H("H", n, 12);
  for (int k = 1; k <= na; ++k)
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("atom " + std::to_string(k) + " axis " + std::to_string(c));
      molecule d(kMixed);
      tb::rvec& coord = c == 0 ? d.s.x : c == 1 ? d.s.y : d.s.z;
      coord(k) += 1e-7;
      S.fill(nan);
      H.fill(nan);
      const int ok = d.first[k], shift = ok - 4 * c - 1;
      for (int b = 1; b <= na; ++b) {
        const int lo = std::min(k, b), hi = std::max(k, b);
        if (hi == k) {
          const tb::to_strips s{S, shift}, h{H, shift};
          tb::h_block_to(
              d.s, h, s, lo, hi, d.first[lo], d.first[hi],
              tb::s_block_to(d.s, tb::coords::of(d.s), s, lo, hi, d.first[lo], d.first[hi]));
        } else {
          const tb::to_strips_transposed s{S, shift}, h{H, shift};
          tb::h_block_to(
              d.s, h, s, lo, hi, d.first[lo], d.first[hi],
              tb::s_block_to(d.s, tb::coords::of(d.s), s, lo, hi, d.first[lo], d.first[hi]));
        }
      }
      d.build();
      for (int col = 1; col <= 12; ++col) {
        const int r = col - 4 * c - 1;
        const bool ours = r >= 0 && r < d.norb(k);
        for (int i = 1; i <= n; ++i)
          if (ours) {
            EXPECT_TRUE(same_bits(S(i, col), d.S(i, ok + r))) << "S " << i << "," << ok + r;
            EXPECT_TRUE(same_bits(H(i, col), d.H(i, ok + r))) << "H " << i << "," << ok + r;
          } else {
            EXPECT_TRUE(std::isnan(S(i, col))) << "S strip written at " << i << "," << col;
            EXPECT_TRUE(std::isnan(H(i, col))) << "H strip written at " << i << "," << col;
          }
      }
    }
}

}  // namespace
