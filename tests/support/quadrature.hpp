// Direct numerical quadrature of the overlap of two normalised Slater-type
// orbitals, the independent reference of the closed-form overlap integrals.
//
// The quadrature works in prolate spheroidal coordinates about the two centres
// (xi = (ra + rb)/R, eta = (ra - rb)/R, phi). For fixed eta the integrand is a
// polynomial in xi times exp(-P xi), so Gauss-Laguerre in xi is exact up to
// rounding; in eta it is a polynomial times exp(-c eta), an entire function, for
// which Gauss-Legendre converges faster than geometrically. Everything is summed
// in long double, so the reference is good to about 1e-17 relative: far below
// the double rounding of the routines under test.
#pragma once

#include <vector>

namespace tbtest {

struct quad_rule {
  std::vector<long double> x, w;
};

// The rules quad_overlap uses: 48-point Gauss-Legendre on [-1, 1], 24-point
// Gauss-Laguerre for the weight e^-s on [0, inf).
const quad_rule& legendre_rule();
const quad_rule& laguerre_rule();

// One orbital of the overlap: its kind, exponent (1/Angstrom) and centre. The
// sigma axis is +z from centre A (origin) to centre B (0, 0, R); a p-sigma on
// either centre points along +z; the two p-pi orbitals are both along x.
enum orbital_kind { s1, s2, psig, ppi };
struct orbital {
  orbital_kind k;
  long double zeta;
  bool on_b;
};

// <o1|o2> at distance R (Angstrom) by quadrature.
long double quad_overlap(long double R, const orbital& o1, const orbital& o2);

}  // namespace tbtest
