/*
 * Sums a pairwise exponential term straight from the coordinates and the per-type tables. The
 * energy takes its distances from the checked routine, while the force computes its own
 * separations and accumulates into the state, so the caller must zero frepx, frepy and frepz
 * first.
 */
#include "forces/repulsion.hpp"

#include <cmath>
#include <limits>

namespace tb {

void dist(const common_var& s, console& con, const int& i, const int& j, double& r) {
  // The loop runs on after a bad number, so two bad ones give two reports and two waits.
  bool outside = false;
  // The system's own calls never pass such numbers; a bad one must not read
  // outside the coordinate arrays, the lower bound included.
  for (int k : {i, j})
    if (k > s.at_count || k < 1) {
      con.line("ERROR in subroutine dist");
      con.wait();
      outside = true;
    }
  if (outside) {
    r = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  const double dx = s.x(i) - s.x(j), dy = s.y(i) - s.y(j), dz = s.z(i) - s.z(j);
  r = std::sqrt((dx * dx + dy * dy) + dz * dz);
}

void ener_rep(const state& s, console& con, double& E) {
  E = 0.0;
  const int n = s.at_count;
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) {
      double r = 0;
      dist(s, con, i, j, r);
      const int ti = s.at_type(i), tj = s.at_type(j);
      E = E + s.fi0(ti, tj) * std::exp(-s.betta(ti, tj) * (r - s.r0(ti, tj)));
    }
}

void add_rep_force(state& s, int a) {
  double ax = 0.0, ay = 0.0, az = 0.0;
  const int ta = s.at_type(a);
  for (int b = 1; b <= s.at_count; ++b) {
    if (b == a) continue;
    const double dx = s.x(b) - s.x(a), dy = s.y(b) - s.y(a), dz = s.z(b) - s.z(a);
    const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
    const int tb = s.at_type(b);
    const double g = -s.betta(tb, ta) * std::exp(-s.betta(tb, ta) * (r - s.r0(tb, ta)));
    // This is the slope of the pair energy over r. With fi0 = 2, betta = 3 and r = r0 = 1, c is
    // -6; for a at x = 0 and b at x = 1, ax becomes -6, away from b.
    const double c = g * s.fi0(tb, ta) / r;
    ax = ax - (s.x(a) - s.x(b)) * c;
    ay = ay - (s.y(a) - s.y(b)) * c;
    az = az - (s.z(a) - s.z(b)) * c;
  }
  s.frepx(a) = s.frepx(a) + ax;
  s.frepy(a) = s.frepy(a) + ay;
  s.frepz(a) = s.frepz(a) + az;
}

}  // namespace tb
