#include "tbrelax/calculator.hpp"

#include <cstdint>

#include "core/diagnostics.hpp"
#include "core/elements.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"

namespace tb {

struct calculator::impl {
  options opts;
  state s;
  std::vector<element> shape;  // the atoms s is set up for
  force_workspace ws;

  // Sets the model state up for the molecule's atoms (only when they change)
  // and its positions. No Hessian arrays: those exist only when asked for.
  void load(const molecule& m) {
    const auto elements = m.elements();
    if (!std::equal(elements.begin(), elements.end(), shape.begin(), shape.end())) {
      s = state{};
      shape.clear();
      read_param(s);
      s.perx(1) = 25.05758, s.pery(2) = 39.0609, s.perz(3) = 1000000;
      const auto n = static_cast<std::int32_t>(m.size());
      allocate_state(s, n, false);
      std::int32_t* counts[4] = {&s.h_count, &s.c_count, &s.n_count, &s.o_count};
      for (std::int32_t i = 1; i <= n; ++i) {
        const std::int32_t code = code_of_atomic_number(static_cast<int>(elements[i - 1]));
        const element_info& e = element_of(code);
        s.at_type(i) = code;
        ++*counts[code - 1];
        s.amass(3 * i - 2) = e.mass, s.amass(3 * i - 1) = e.mass, s.amass(3 * i) = e.mass;
        s.wfunc_count += e.orbitals;
        s.el_count += e.valence();
      }
      s.at_count = n;
      shape.assign(elements.begin(), elements.end());
    }
    const auto p = m.positions();
    for (std::int32_t i = 1; i <= s.at_count; ++i) {
      const std::size_t k = 3 * static_cast<std::size_t>(i - 1);
      s.x(i) = p[k], s.y(i) = p[k + 1], s.z(i) = p[k + 2];
    }
  }

  result run(const molecule& m, bool hessian) {
    load(m);
    result r;
    warning_list found;
    force(s, found, r.energy, ws);
    const std::int32_t n = s.at_count;
    r.forces.resize(3 * static_cast<std::size_t>(n));
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::size_t k = 3 * static_cast<std::size_t>(i - 1);
      r.forces[k] = s.fx(i), r.forces[k + 1] = s.fy(i), r.forces[k + 2] = s.fz(i);
    }
    if (hessian) {
      // As tbfreq does: from the coordinates the force call left.
      hess_cre(s, found, &ws);
      const std::size_t m3 = static_cast<std::size_t>(s.hess.rows());
      r.hessian.assign(s.hess.data(), s.hess.data() + m3 * m3);  // symmetric: rows = columns
      s.hess.release_if_allocated(), s.hesel.release_if_allocated();
      s.hesrep.release_if_allocated();
    }
    r.warnings = std::move(found.messages);
    return r;
  }
};

calculator::calculator(const options& opts) : impl_(std::make_unique<impl>()) {
  if (opts.forces != force_method::finite_difference || opts.solver != eigen_solver::householder_ql)
    throw error("analytic forces and the LAPACK solver are not available in this build yet");
  if (opts.threads < 0)
    throw input_error("threads must be 0 (every processor) or more, not " +
                      std::to_string(opts.threads));
  impl_->opts = opts;
}
calculator::~calculator() = default;
calculator::calculator(calculator&&) noexcept = default;
calculator& calculator::operator=(calculator&&) noexcept = default;

result calculator::evaluate(const molecule& m) { return impl_->run(m, false); }
result calculator::evaluate_with_hessian(const molecule& m) { return impl_->run(m, true); }
const options& calculator::settings() const { return impl_->opts; }

}  // namespace tb
