// Two-centre overlap integrals of normalised Slater-type valence orbitals
// (1s on H; 2s and 2p on C, N, O) in the frame of the bond: the sigma axis runs
// from the first centre to the second, and a 2p-sigma orbital on either centre
// points along it. R in Angstrom; element codes 1 = H, 2 = C, 3 = N, 4 = O.
//
// Every expression is evaluated in extended precision (long double, exponentials
// included) and rounded to double once. The general forms cancel heavily when
// the two exponents are close (N-O p-p worst, C-N and C-O too), and the
// electronic forces divide each matrix element's rounding error by the 1e-7
// finite-difference step: in plain double the forces on N and O atoms come out
// wrong by about 3e-2 eV/Angstrom; in extended precision by about 1e-4.
#pragma once

#include "core/params.hpp"

namespace tb {

double in1s1s(const param& p, double R);
double in1s2s(const param& p, double R, int tb);
double in1s2p(const param& p, double R, int tb);
double in2s2s(const param& p, double R, int ta, int tb);
double in2s2p(const param& p, double R, int ta, int tb);
double in2p2pq(const param& p, double R, int ta, int tb);
double in2p2ppi(const param& p, double R, int ta, int tb);

// The integrals of one atom pair at once, each exponential e^(-zeta R) taken
// once for all of them (a heavy-atom pair needs 4 instead of 10): the same
// values, bit for bit, as the single routines above.
struct h_heavy_overlaps {
  double s;  // in1s2s(R, heavy)
  double p;  // in1s2p(R, heavy)
};
h_heavy_overlaps h_heavy_pair(const param& p, double R, int heavy);

struct heavy_pair_overlaps {
  double ss;     // in2s2s(R, ta, tb)
  double sp;     // in2s2p(R, ta, tb)
  double ps;     // in2s2p(R, tb, ta)
  double sigma;  // in2p2pq(R, ta, tb)
  double pi;     // in2p2ppi(R, ta, tb)
};
heavy_pair_overlaps heavy_pair(const param& p, double R, int ta, int tb);

// dI/dR of each integral above, in 1/Angstrom (R in Angstrom), differentiated
// from the same closed form as the value (the mean-exponent form of in2s2p
// included) and evaluated the same way: extended precision, rounded once.
double in1s1s_dr(const param& p, double R);
double in1s2s_dr(const param& p, double R, int tb);
double in1s2p_dr(const param& p, double R, int tb);
double in2s2s_dr(const param& p, double R, int ta, int tb);
double in2s2p_dr(const param& p, double R, int ta, int tb);
double in2p2pq_dr(const param& p, double R, int ta, int tb);
double in2p2ppi_dr(const param& p, double R, int ta, int tb);

// Values and derivatives of one atom pair at once, sharing the exponentials
// as the pair routines above do. The values are the same bits as the value
// routines, the derivatives (1/Angstrom) the same bits as the _dr routines.
struct h_h_overlap_d {
  double s;   // in1s1s(R)
  double ds;  // in1s1s_dr(R)
};
h_h_overlap_d in1s1s_d(const param& p, double R);

struct h_heavy_overlaps_d {
  double s, p;    // as h_heavy_pair
  double ds, dp;  // in1s2s_dr(R, heavy), in1s2p_dr(R, heavy)
};
h_heavy_overlaps_d h_heavy_pair_d(const param& p, double R, int heavy);

struct heavy_pair_overlaps_d {
  double ss, sp, ps, sigma, pi;       // as heavy_pair
  double dss, dsp, dps, dsigma, dpi;  // the same integrals' _dr routines
};
heavy_pair_overlaps_d heavy_pair_d(const param& p, double R, int ta, int tb);

}  // namespace tb
