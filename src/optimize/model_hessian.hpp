// A cheap model of the Hessian from the geometry alone, after Lindh,
// Bernhardsson, Karlstrom and Malmqvist (Chem. Phys. Lett. 241, 423, 1995):
// stretch, bend and torsion terms over all atom pairs, triples and quadruples,
// each weighted by how bonded its atoms are, exp(alpha (r_ref^2 - r^2)) per
// pair. The optimizer's coordinates and first steps come from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tb::opt {

// The weight of a pair of atoms of element codes a, b (core/elements.hpp) at
// distance r (Angstrom): 1 near a typical bond length, falling as a Gaussian.
double bond_weight(std::int32_t a, std::int32_t b, double r);

// A symmetric matrix over 3N Cartesian coordinates in 3 x 3 blocks of atom
// pairs, both triangles stored: row i holds the blocks (i, j) of the atoms j
// it couples, atoms[start[i]] .. atoms[start[i + 1] - 1] ascending (its own
// block always among them).
struct block_matrix {
  std::vector<std::size_t> start;             // N + 1
  std::vector<int> atoms;                     // j of each block
  std::vector<std::array<double, 9>> blocks;  // (x, y, z of i) x (x, y, z of j), by rows

  std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
  // y = A x over 3N entries.
  void multiply(const double* x, double* y) const;
  // 3N x 3N by columns, for tests.
  std::vector<double> dense() const;
};

// The terms of the model: which atoms form its stretches, bends, torsions and
// fragment links, found at one geometry, and where their blocks go. The same
// terms evaluated at nearby geometries give the model there on the same
// pattern of blocks, at a fraction of the cost of finding them.
class model_terms {
 public:
  model_terms(std::span<const std::int32_t> codes, std::span<const double> positions);
  // The model Hessian (eV/Angstrom^2) of these terms at `positions` (N x 3,
  // Angstrom). It is positive semidefinite and zero along the rigid
  // translations and rotations.
  void evaluate(std::span<const double> positions, block_matrix& h) const;
  // Looks for the terms again at `positions`; true when they are the same as
  // before (the blocks' places kept), false when they were placed anew.
  bool find_again(std::span<const double> positions);

 private:
  enum class kind { stretch, bend, torsion, link };
  struct term {
    kind what;
    int atoms[4];
    int where;    // its blocks' places, (atoms)^2 of them from where_[where]
    int pair[3];  // the pairs whose weights it takes: (0, 1), (1, 2), (2, 3)
    bool operator==(const term&) const = default;
  };
  // An atom pair whose weight the terms take, with its element pair's
  // constants of the weight.
  struct pair {
    int i, j;
    double alpha, r_ref2;  // 1/Angstrom^2, Angstrom^2
  };
  // A pair's weight and unit vector at the geometry being evaluated: the
  // stretches take both, so each distance is found once.
  struct pair_value {
    double weight;
    double unit[3];  // from atom j to atom i
    bool apart;      // the atoms are not at the same place
  };
  std::vector<std::int32_t> codes_;
  std::vector<pair> pairs_;
  std::vector<term> terms_;
  mutable std::vector<pair_value> values_;
  std::vector<int> where_;
  std::vector<int> mirror_;  // pairs of places (i, j), (j, i) with i < j, flat
  block_matrix pattern_;     // the blocks the terms touch (no values)

  void find(std::span<const double> positions);  // pairs_ and terms_
  void place();                                  // where_, pattern_ and mirror_
};

// The model Hessian of atoms with element codes `codes` at `positions`,
// terms and values from that geometry. Pieces of the molecule that no bond
// joins (a dimer) are coupled by a stretch between their closest atoms.
block_matrix model_hessian(std::span<const std::int32_t> codes, std::span<const double> positions);

// Wilson's B vectors (the gradient of the internal coordinate by the
// Cartesian positions of its atoms, 3 components per atom in the order the
// atoms are given), for a stretch of 2 atoms, a bend of 3 (the angle at the
// middle one, radians) and a torsion of 4 (radians). Return false where the
// coordinate has no gradient: a bend at 180 degrees, a torsion with a
// straight angle.
bool stretch_vector(const double* p0, const double* p1, double b[6]);
bool bend_vector(const double* p0, const double* p1, const double* p2, double b[9]);
bool torsion_vector(const double* p0, const double* p1, const double* p2, const double* p3,
                    double b[12]);
// The torsion angle itself (radians), for tests of its vector.
double torsion_angle(const double* p0, const double* p1, const double* p2, const double* p3);

}  // namespace tb::opt
