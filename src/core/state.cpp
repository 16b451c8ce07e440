#include "core/state.hpp"

#include "tbrelax/errors.hpp"

namespace tb {

void allocate_state(common_var& s, std::int32_t n, bool hessian_arrays) {
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(n);
  if (n3 > INT32_MAX)
    throw memory_error("the size of array amass (3 x " + std::to_string(n) +
                       " elements) does not fit a 32-bit index");
  const auto m = static_cast<std::int32_t>(n3);
  s.x.allocate("x", n), s.y.allocate("y", n), s.z.allocate("z", n);
  s.x0.allocate("x0", n), s.y0.allocate("y0", n), s.z0.allocate("z0", n);
  s.fx.allocate("fx", n), s.fy.allocate("fy", n), s.fz.allocate("fz", n);
  s.fx0.allocate("fx0", n), s.fy0.allocate("fy0", n), s.fz0.allocate("fz0", n);
  s.felx.allocate("felx", n), s.fely.allocate("fely", n), s.felz.allocate("felz", n);
  s.frepx.allocate("frepx", n), s.frepy.allocate("frepy", n), s.frepz.allocate("frepz", n);
  s.amass.allocate("amass", m);
  s.nat3 = m;
  // The Hessian matrices are left untouched: pages cost memory only once written.
  if (hessian_arrays) {
    s.hess.allocate("hess", m, m);
    s.hesel.allocate("hesel", m, m), s.hesrep.allocate("hesrep", m, m);
  }
  s.ddd.allocate("ddd", m), s.e1.allocate("e1", m), s.delta3.allocate("delta3", m);
  s.at_type.allocate("at_type", n);
}

void free_state(common_var& s) {
  s.x.release("x"), s.y.release("y"), s.z.release("z");
  s.fx.release("fx"), s.fy.release("fy"), s.fz.release("fz");
  s.fx0.release("fx0"), s.fy0.release("fy0"), s.fz0.release("fz0");
  s.at_type.release("at_type"), s.hess.release("hess"), s.amass.release("amass");
  s.ddd.release("ddd"), s.e1.release("e1");
  s.x0.release("x0"), s.y0.release("y0"), s.z0.release("z0"), s.delta3.release("delta3");
  s.felx.release("felx"), s.fely.release("fely"), s.felz.release("felz");
  s.frepx.release("frepx"), s.frepy.release("frepy"), s.frepz.release("frepz");
  s.hesel.release("hesel"), s.hesrep.release("hesrep");
}

}  // namespace tb
