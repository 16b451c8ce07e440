// The built-in parameter tables of the model, indexed by element code from 1
// (1 = H, 2 = C, 3 = N, 4 = O) and stored by columns.
#pragma once

#include <array>
#include <cstddef>

namespace tb {

// Small fixed tables, one-based like every other array.
template <int M>
struct fixed_vec {
  std::array<double, M> v{};
  double& operator()(int i) { return v[static_cast<std::size_t>(i - 1)]; }
  double operator()(int i) const { return v[static_cast<std::size_t>(i - 1)]; }
};

template <int M, int N>
struct fixed_mat {
  std::array<double, M * N> v{};  // column-major
  double& operator()(int i, int j) { return v[static_cast<std::size_t>((i - 1) + M * (j - 1))]; }
  double operator()(int i, int j) const {
    return v[static_cast<std::size_t>((i - 1) + M * (j - 1))];
  }
};

struct param {
  // Pair tables (element of one atom, element of the other), all symmetric:
  // r0 reference distance (Angstrom); k0 (1) and delta (1/Angstrom) of the
  // Hamiltonian's distance factor k0 exp(-delta (r - r0)); fi0 (eV) and betta
  // (1/Angstrom) of the pair repulsion fi0 exp(-betta (r - r0)).
  fixed_mat<4, 4> r0, k0, fi0, delta, betta;
  fixed_mat<4, 2> ksi;  // orbital exponents, 1/Angstrom (column 1 s, column 2 p)
  fixed_mat<4, 2> h;    // on-site energies, eV (column 1 s, column 2 p)
};

struct state;

// Fills param, drive, the pulling pairs and the periodic switch of the state.
void read_param(state& s);

}  // namespace tb
