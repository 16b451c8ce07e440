/*
 * Relaxes a molecule by joining a calculator to the minimizer. The minimizer proposes coordinates,
 * the evaluate closure returns energy and forces for them, and the final outcome is repacked as
 * the public result.
 */
#include "tbrelax/optimizer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/elements.hpp"
#include "optimize/minimize.hpp"

namespace tb {

relax_result relax(calculator& calc, const molecule& m, const relax_options& o,
                   const relax_callback& callback) {
  check_relax_options(o, m.size());
  std::vector<std::int32_t> codes;
  for (const element e : m.elements()) codes.push_back(code_of_atomic_number(static_cast<int>(e)));
  molecule at = m;
  std::vector<std::string> found;
  const auto evaluate = [&](std::span<const double> x, double& energy, std::span<double> forces) {
    // Works on a copy, so the caller's molecule stays unchanged. set_positions repeats its checks
    // for each trial geometry and throws if two atoms coincide.
    at.set_positions(x);
    result r = calc.evaluate(at);
    energy = r.energy;
    std::copy(r.forces.begin(), r.forces.end(), forces.begin());
    // The same warning may come back at many geometries; it is kept once, in order of first
    // appearance.
    for (std::string& w : r.warnings)
      if (std::find(found.begin(), found.end(), w) == found.end()) found.push_back(std::move(w));
  };
  opt::outcome out = opt::minimize(codes, m.positions(), o, evaluate, callback);
  relax_result r(molecule(m.elements(), out.positions));
  r.energy = out.energy;
  r.forces = std::move(out.forces);
  r.max_force = out.max_force;
  r.steps = out.steps;
  r.rejected_steps = out.rejected_steps;
  r.force_calls = out.force_calls;
  r.converged = out.reason == relax_stop::converged;
  r.reason = out.reason;
  r.message = std::move(out.message);
  r.warnings = std::move(found);
  // Warnings of the minimizer itself follow those of the calculator and are not compared with
  // them.
  r.warnings.insert(r.warnings.end(), out.warnings.begin(), out.warnings.end());
  return r;
}

}  // namespace tb
