// The tight-binding model of molecules of H, C, N and O as a library: a
// molecule, a calculator, and the energy, forces and Hessian of one geometry.
//
// Units everywhere: Angstrom, eV, eV/Angstrom, eV/Angstrom^2. Failures throw
// tb::error and its kinds (tbrelax/errors.hpp) with a message that names the
// atom, file line or array; no call reads standard input or ends the process.
// Separate calculators may be used from separate threads at once.
#pragma once

#include <cstddef>
#include <memory>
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

 private:
  std::vector<element> elements_;
  std::vector<double> positions_;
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

struct result {
  double energy = 0;                  // eV, from the separated atoms (negative when bound)
  std::vector<double> forces;         // N x 3, row by row, eV/Angstrom (minus the gradient)
  std::vector<double> hessian;        // 3N x 3N, symmetric, eV/Angstrom^2; empty unless asked
  std::vector<std::string> warnings;  // what the evaluation found and went on from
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
// evaluate_with_hessian gives it), the analysis of tbfreq: masses H 1, C 12,
// N 14, O 16 u; the rigid translations and rotations (6, 5 for a linear
// molecule, 3 for an atom) told apart from the vibrations by their overlap
// with the rigid motions of the geometry. Throws not_finite_error for a
// Hessian that is not finite, convergence_error when its eigenvalues do not
// converge, input_error when its size is not 3N x 3N.
struct vibrations {
  std::vector<double> wavenumbers;  // cm^-1 of the 3N modes, ascending; imaginary as negative
  std::vector<bool> rigid;          // mode k is a translation or rotation
  std::vector<double> modes;  // 3N x 3N: row k the Cartesian displacements of mode k, unit length
  double zero_point_energy = 0;  // eV: half of h c times the positive vibrational wavenumbers
  std::string molden;            // the modes as tbfreq writes frequencies.molden
};
vibrations analyse_vibrations(const molecule& m, std::span<const double> hessian);

// The binding energy per atom that tbrelax writes to output.xyz, in eV:
// -energy / atoms - 0.05671.
double binding_energy_per_atom(double energy, std::size_t atoms);

}  // namespace tb
