// The model's valence orbitals themselves, for what is computed from them
// beyond the two-centre overlaps: their values at a point (orbitals and the
// density on a grid) and the one-centre dipole integral between an atom's s
// and p orbitals. Normalised Slater functions about their atom, exponents zeta
// in 1/Angstrom (param::ksi), r in Angstrom:
//
//   1s   = sqrt(zeta^3 / pi)       e^(-zeta r)
//   2s   = sqrt(zeta^5 / (3 pi)) r e^(-zeta r)
//   2p_k = sqrt(zeta^5 / pi)     x_k e^(-zeta r)
//
// integrals/overlap.hpp integrates the same functions over two centres.
#pragma once

namespace tb {

// The normalisation constants above, Angstrom^(-3/2) (2p: Angstrom^(-5/2)).
double norm_1s(double zeta);
double norm_2s(double zeta);
double norm_2p(double zeta);

// <2s|x|2p_x> of one atom whose s and p exponents are zeta_s and zeta_p,
// Angstrom: N_2s N_2p (4 pi / 3) 5! / (zeta_s + zeta_p)^6, that is
// 160 (zeta_s zeta_p)^(5/2) / (sqrt(3) (zeta_s + zeta_p)^6). The same for y
// and z; every other one-centre matrix element of r - R_atom is zero.
double sp_dipole_integral(double zeta_s, double zeta_p);

}  // namespace tb
