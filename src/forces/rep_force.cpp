#include "forces/rep_force.hpp"

#include "core/parts.hpp"
#include "electronic/repulsion.hpp"

namespace tb {

void add_rep_force(state& s, const coords& at, int a) {
  double ax = 0.0, ay = 0.0, az = 0.0;
  const int ta = s.at_type(a);
  for (int b = 1; b <= s.at_count; ++b) {
    if (b == a) continue;
    const double dx = at.x(b) - at.x(a), dy = at.y(b) - at.y(a), dz = at.z(b) - at.z(a);
    const double r = std::sqrt((dx * dx + dy * dy) + dz * dz);
    const pair_repulsion rep = repulsion_of(s, s.at_type(b), ta, r);
    const double g = -rep.betta * rep.decay;
    const double c = g * rep.fi0 / r;
    ax = ax - (at.x(a) - at.x(b)) * c;
    ay = ay - (at.y(a) - at.y(b)) * c;
    az = az - (at.z(a) - at.z(b)) * c;
  }
  s.frepx(a) = s.frepx(a) + ax;
  s.frepy(a) = s.frepy(a) + ay;
  s.frepz(a) = s.frepz(a) + az;
}

void rep_forces(state& s, thread_pool* pool) {
  // A pair costs about a repulsion term: below 8 atoms a part, one thread is
  // faster (the rep_forces benchmark; docs/performance.md, Grains).
  for_equal_ranges(pool, s.at_count, 8, [&](int b, int e) {
    for (int a = b + 1; a <= e; ++a) {
      s.frepx(a) = 0.0, s.frepy(a) = 0.0, s.frepz(a) = 0.0;
      add_rep_force(s, a);
    }
  });
}

}  // namespace tb
