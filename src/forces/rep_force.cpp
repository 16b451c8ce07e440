#include "forces/rep_force.hpp"

#include "electronic/repulsion.hpp"

namespace tb {

void add_rep_force(state& s, int a) {
  double ax = 0.0, ay = 0.0, az = 0.0;
  const int ta = s.at_type(a);
  for (int b = 1; b <= s.at_count; ++b) {
    if (b == a) continue;
    const double dx = s.x(b) - s.x(a), dy = s.y(b) - s.y(a), dz = s.z(b) - s.z(a);
    const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
    const pair_repulsion rep = repulsion_of(s, s.at_type(b), ta, r);
    const double g = -rep.betta * rep.decay;
    const double c = g * rep.fi0 / r;
    ax = ax - (s.x(a) - s.x(b)) * c;
    ay = ay - (s.y(a) - s.y(b)) * c;
    az = az - (s.z(a) - s.z(b)) * c;
  }
  s.frepx(a) = s.frepx(a) + ax;
  s.frepy(a) = s.frepy(a) + ay;
  s.frepz(a) = s.frepz(a) + az;
}

}  // namespace tb
