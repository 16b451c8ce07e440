// The model state: the molecule, its forces and counts (common_var), the
// parameter tables (param) and the relaxation control values (drive).
//
// One value of `state` is owned by the program and passed by reference to every
// routine; the three groups stay distinct types so a routine can ask for only
// the group it reads (the integrals need only `param`).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/array.hpp"
#include "core/elements.hpp"
#include "core/params.hpp"

namespace tb {

// The unpaired electrons of the default: none for an even count, one for an
// odd count (the last electron alone), as the programs fill the orbitals.
inline constexpr std::int32_t fewest_unpaired = -1;

struct common_var {
  std::int32_t at_count = 0;
  std::int32_t h_count = 0, c_count = 0, n_count = 0, o_count = 0;
  std::int32_t wfunc_count = 0;             // orbitals: one per H, four per C, N, O
  std::int32_t el_count = 0;                // valence electrons (less the charge of an ion)
  std::int32_t unpaired = fewest_unpaired;  // singly occupied orbitals above the pairs
  std::int32_t nat3 = 0;
  std::string sssss = std::string(50, ' ');  // title, always 50 characters

  fixed_vec<3> perx, pery, perz;         // periodic cell vector m = (perx(m), pery(m), perz(m))
  std::array<std::int32_t, 5> indper{};  // indper[0] is indper(1): periodic images on/off

  // Four pulling pairs (na1, na2) ... (na7, na8) with magnitudes in eV/Angstrom.
  std::int32_t na1 = 0, na2 = 0, na3 = 0, na4 = 0, na5 = 0, na6 = 0, na7 = 0, na8 = 0;
  double ff12 = 0, ff34 = 0, ff56 = 0, ff78 = 0;

  rvec x, y, z;              // Angstrom
  rvec x0, y0, z0;           // saved coordinates (Hessian)
  rvec fx, fy, fz;           // total force, eV/Angstrom
  rvec fx0, fy0, fz0;        // saved forces (Hessian)
  rvec felx, fely, felz;     // electronic part
  rvec frepx, frepy, frepz;  // pair-repulsion part
  rvec amass;                // 3N: mass of each atom per coordinate
  rmat hess, hesel, hesrep;  // 3N x 3N, eV/Angstrom^2
  rvec ddd, e1, delta3;      // 3N, carried
  ivec at_type;              // element code of each atom
};

struct drive {
  double step = 0;
  std::array<double, 4> visc{};
  std::int32_t ntype = 0;
  double dsig = 0;
};

struct state : common_var, param, drive {};

// Allocates every array of the molecule in the fixed order, for N atoms. The
// three 3N x 3N Hessian arrays only when asked for (the programs always ask:
// they cost address space, but no memory until written).
void allocate_state(common_var& s, std::int32_t n, bool hessian_arrays = true);
// A state of its own for evaluating the molecule of `from` elsewhere (another
// thread): the tables, counts and pulls copied, the per-atom arrays allocated
// (no 3N arrays) with the element codes and coordinates copied.
void copy_for_evaluation(const state& from, state& to);

// Frees the arrays in the fixed order (each must be allocated).
void free_state(common_var& s);

// The periodic cell every molecule starts with: (25.05758, 0, 0),
// (0, 39.0609, 0), (0, 0, 1000000). Periodic images stay off (indper).
void set_default_cell(common_var& s);

// Sets the molecule of a state allocated for codes.size() atoms: at_count,
// the element codes, the element counts, the masses, the orbital and electron
// counts of the neutral molecule (the fewest unpaired), and the coordinates
// (x, y, z of atom 1, then atom 2, ...; Angstrom).
void set_molecule(common_var& s, std::span<const std::int32_t> codes, std::span<const double> xyz);
// New coordinates for the same atoms.
void set_coordinates(common_var& s, std::span<const double> xyz);

}  // namespace tb
