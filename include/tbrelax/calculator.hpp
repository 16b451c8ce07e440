// The tight-binding model of molecules of H, C, N and O as a library: a
// molecule, a calculator, and the energy, forces and Hessian of one geometry.
//
// Units everywhere: Angstrom, eV, eV/Angstrom, eV/Angstrom^2. Failures throw
// tb::error and its kinds (tbrelax/errors.hpp) with a message that names the
// atom, file line or array; no call reads standard input or ends the process.
// Separate calculators may be used from separate threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tbrelax/errors.hpp"
#include "tbrelax/methods.hpp"
#include "tbrelax/version.hpp"

namespace tb {

// The elements of the model, by atomic number.
enum class element : int { H = 1, C = 6, N = 7, O = 8 };

// The symbol of an element: "H", "C", "N" or "O".
std::string_view symbol(element e);
// The element of a symbol spelled exactly "H", "C", "N" or "O"; any other
// text throws input_error naming it.
element element_from_symbol(std::string_view symbol);

// Elements and Cartesian positions, checked when they are set: an unknown
// element, a position that is not finite, two atoms at one position, no atoms
// or a mismatch of counts throw input_error; a size whose work arrays cannot
// be indexed or addressed throws memory_error (naming the array and bytes).
// A molecule is neutral with the fewest unpaired electrons unless set_charge
// says otherwise: the charge and the spin belong to the molecule, as its
// atoms do, and one calculator evaluates ions and neutral molecules alike.
class molecule {
 public:
  // positions: N x 3, row by row: x, y, z of atom 0, then of atom 1, ...
  molecule(std::span<const element> elements, std::span<const double> positions);
  // Symbols "H", "C", "N", "O".
  molecule(std::span<const std::string> symbols, std::span<const double> positions);
  // Atomic numbers 1, 6, 7, 8.
  molecule(std::span<const int> atomic_numbers, std::span<const double> positions);

  std::size_t size() const { return elements_.size(); }
  std::span<const element> elements() const { return elements_; }
  std::span<const double> positions() const { return positions_; }
  // New positions for the same atoms, with the same checks.
  void set_positions(std::span<const double> positions);

  // The net charge in elementary charges (+1 for NH4+, -1 for NO2-): the
  // electrons are the atoms' valence electrons (H 1, C 4, N 5, O 6) less the
  // charge. They fill the lowest orbitals in pairs, with `unpaired` of them
  // one to an orbital above the pairs (2 for triplet O2); none given: the
  // fewest, 0 for an even count and 1 for an odd one. An impossible
  // combination throws input_error saying why: no electrons left, more than
  // the orbitals hold, more unpaired electrons than electrons or orbitals, a
  // parity that does not fit.
  void set_charge(int charge, std::optional<int> unpaired = std::nullopt);
  int charge() const { return charge_; }
  int electrons() const { return electrons_; }
  // The unpaired electrons in force (the fewest resolved to 0 or 1).
  int unpaired() const { return unpaired_; }

 private:
  std::vector<element> elements_;
  std::vector<double> positions_;
  int charge_ = 0, electrons_ = 0, unpaired_ = 0;
};

// A molecule read from XYZ text by the rules of the tbrelax program (count
// line, title word, one atom per line; only the first letter of a symbol
// counts, but a symbol that is another element's, "Cl" or "Na", is refused;
// input.xyz in the README). Throws file_error (naming the file and line) and
// input_error; what the program would warn about is in warnings.
struct xyz_molecule_file {
  molecule mol;
  std::string title;
  std::vector<std::string> warnings;
};
xyz_molecule_file read_xyz(const std::string& path);
xyz_molecule_file parse_xyz(const std::string& text, const std::string& name = "text");

// How forces come about (tb::force_method) and which eigensolver the energy
// uses (tb::eigen_solver): tbrelax/methods.hpp.
struct options {
  force_method forces = force_method::analytic;
  eigen_solver solver = eigen_solver::lapack;
  // Threads of one evaluation, at most the processors this process may run
  // on (a larger count runs on those); 0: as many as the molecule is worth,
  // one for small molecules, and no more than the processors idle when the
  // calculator first needs them. The results are the same bits for any number.
  int threads = 0;
  // Threads OpenBLAS may use inside the LAPACK solver. More than one is faster
  // for large molecules, but OpenBLAS then sums in an order that depends on
  // the count: the last bits of the results change with it. 0: as threads;
  // at most the processors, as threads.
  // OpenBLAS has one count for the whole process: calculators of different
  // counts take turns at it (each keeps its own bits), calculators of one
  // count share it, and the count it had is restored when none uses it.
  int lapack_threads = 1;
};

// The programs' combination, one thread: their energies, forces and Hessian bit for bit.
inline options programs_method() {
  return {force_method::finite_difference, eigen_solver::householder_ql, 1, 1};
}

// What an evaluation gives beyond the energy and forces. Each part costs
// only when asked for: an evaluation of energy and forces alone does no more.
struct request {
  // The Hessian by central differences of the forces (6N more force evaluations).
  bool hessian = false;
  // The electronic structure (electronic_structure below): orbital energies,
  // occupations, gap, Mulliken charges, Mayer bond orders and the dipole;
  // with the Hessian also the dipole's derivatives, from the same displaced
  // geometries.
  bool properties = false;
  // The orbital coefficients as well (n x n; implies properties).
  bool orbitals = false;
  // Bond orders are computed for the pairs of atoms at most this far apart
  // (Angstrom); the others are reported as 0. Mayer orders fall off fast
  // with distance (docs/chemistry.md); infinity computes every pair.
  double bond_order_range = 4.5;
};

// One function of the minimal basis: which atom (0-based) and which orbital.
enum class orbital_shape { s1, s2, px, py, pz };
struct basis_function {
  std::size_t atom;
  orbital_shape shape;
};
// The basis of a molecule in the order of the orbital coefficients: atom by
// atom, 1s on H; 2s, 2px, 2py, 2pz on C, N and O.
std::vector<basis_function> basis_of(std::span<const element> elements);

// What one evaluation's density matrix P and overlap S give (docs/chemistry.md
// has the definitions). n is the number of basis functions, N of atoms.
struct electronic_structure {
  std::vector<double> orbital_energies;  // n, eV, ascending
  std::vector<double> occupations;       // n: 2, then 1 for an odd last electron, then 0
  // The highest occupied orbital (0-based; with an odd electron count the
  // singly occupied one) and the lowest empty one (-1 when every orbital is
  // full, which the model's elements never give); the gap between their
  // energies, eV (NaN without an empty orbital).
  int homo = -1, lumo = -1;
  double homo_lumo_gap = 0;
  std::vector<double> charges;      // N, Mulliken, e; they add up to zero
  std::vector<double> bond_orders;  // N x N, row by row, Mayer; symmetric, diagonal 0
  // e Angstrom, about the centre of mass (standard masses); the model's
  // molecules are neutral, so any origin gives the same.
  std::array<double, 3> dipole{};
  // n x n, row by row: element (mu, k) the coefficient of basis function mu
  // (basis_of) in orbital k, normalised so that C^T S C = 1; empty unless asked.
  std::vector<double> coefficients;
  // 3N x 3, row by row: row 3 i + a the derivative of the dipole (e Angstrom)
  // along coordinate a of atom i (Angstrom), with the Hessian only.
  std::vector<double> dipole_derivatives;
};

struct result {
  double energy = 0;                  // eV, from the separated atoms (negative when bound)
  std::vector<double> forces;         // N x 3, row by row, eV/Angstrom (minus the gradient)
  std::vector<double> hessian;        // 3N x 3N, symmetric, eV/Angstrom^2; empty unless asked
  std::vector<std::string> warnings;  // what the evaluation found and went on from
  std::optional<electronic_structure> electronic;  // when asked for
};

// Evaluates molecules. It keeps its work arrays from one call to the next
// while the molecule keeps its number of orbitals, so a driver that calls it
// thousands of times does not allocate each time.
class calculator {
 public:
  explicit calculator(const options& opts = {});
  ~calculator();
  calculator(calculator&&) noexcept;
  calculator& operator=(calculator&&) noexcept;

  // Throws convergence_error when either eigensolver does not converge (the
  // programs go on silently with what their solver left; the library does
  // not return an undefined result), and not_finite_error for an energy or a
  // force that is NaN or infinite (atoms astronomically far apart, or so
  // close that the overlap is singular), naming the atom.
  result evaluate(const molecule& m);
  // The same, and the Hessian by central differences of the forces (6N more
  // force evaluations). The Hessian's arrays exist only during this call; a
  // Hessian that is not finite throws not_finite_error.
  result evaluate_with_hessian(const molecule& m);
  // The energy and forces and what the request asks for besides. The energy,
  // forces and Hessian are the same bits as those of the calls above.
  result evaluate(const molecule& m, const request& what);

  // The memory, in bytes, the work arrays of evaluating m need (with its
  // Hessian: on one thread; each further thread of the displacements needs
  // the evaluation's arrays again). Before it obtains them, an evaluation
  // checks them against the memory the process may have (its address-space
  // limits, its memory cgroups, the system's available memory) and throws
  // memory_error, naming both, when they do not fit: filling pages the
  // system does not have would bring the OOM killer instead.
  std::size_t memory_needed(const molecule& m, bool hessian = false) const;

  const options& settings() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The harmonic vibrations of a molecule from its Hessian (eV/Angstrom^2, as
// evaluate_with_hessian gives it), the analysis of tbfreq: by default with
// its masses H 1, C 12, N 14, O 16 u, or the masses given (u, one per atom;
// standard_masses(m.elements()) gives the conventional atomic weights); the rigid
// translations and rotations (6, 5 for a linear molecule, 3 for an atom)
// told apart from the vibrations by their overlap with the rigid motions of
// the geometry. With the dipole's derivatives (3N x 3, e, as
// electronic_structure::dipole_derivatives gives them) also the infrared
// intensity of each mode. Throws not_finite_error for a Hessian or
// derivatives that are not finite, convergence_error when its eigenvalues do
// not converge, input_error when a size does not fit or a mass is not a
// positive number.
struct vibrations {
  std::vector<double> wavenumbers;  // cm^-1 of the 3N modes, ascending; imaginary as negative
  std::vector<bool> rigid;          // mode k is a translation or rotation
  std::vector<double> modes;  // 3N x 3N: row k the Cartesian displacements of mode k, unit length
  double zero_point_energy = 0;  // eV: half of h c times the positive vibrational wavenumbers
  std::string molden;            // the modes as tbfreq writes frequencies.molden
  // km/mol of the 3N modes, N_A / (12 epsilon_0 c^2) |d mu / d Q|^2 with Q
  // the mass-weighted normal coordinate; empty without dipole derivatives.
  std::vector<double> ir_intensities;
};
vibrations analyse_vibrations(const molecule& m, std::span<const double> hessian,
                              std::span<const double> masses = {},
                              std::span<const double> dipole_derivatives = {});

// The conventional atomic weight of each atom (u): H 1.008, C 12.011,
// N 14.007, O 15.999, as ASE's ase.data.atomic_masses has them.
std::vector<double> standard_masses(std::span<const element> elements);

// The binding energy per atom that tbrelax writes to output.xyz, in eV:
// -energy / atoms - 0.05671.
double binding_energy_per_atom(double energy, std::size_t atoms);

// Throws memory_error ("out of memory: WHAT needs ... bytes of memory, and the
// process may fill ... more (the limit)") when `bytes`, all of them filled,
// do not fit the memory this process may have, as the calculator checks its
// own work arrays: for a caller's work beside it (reading a large file) that
// the kernel would otherwise end with the OOM killer.
void check_memory_for(const std::string& what, double bytes);

}  // namespace tb
