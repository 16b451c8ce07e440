#include "optimize/minimize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "optimize/dot.hpp"
#include "optimize/model_inverse.hpp"
#include "tbrelax/errors.hpp"

namespace tb::opt {

namespace {

// Pairs of steps and gradient changes the inverse Hessian remembers. The
// model, made again as the molecule moves, carries most of the curvature;
// older pairs describe a molecule that has since turned, and measured runs
// need the fewest force calls with the last four.
constexpr std::size_t history = 4;
// A step is kept when the energy rose by no more than this fraction of |E|
// (at least 1 eV): the rounding of a sum of thousands of orbital energies.
constexpr double rise_tolerance = 1e-12;
// The trust radius grows after a step that went as far as allowed and gained
// at least good_fit of the predicted drop, and shrinks below poor_fit.
constexpr double good_fit = 0.75, poor_fit = 0.25;
// After a rejected step the trust radius is the fit's minimum along it,
// within these fractions of the step.
constexpr double least_cut = 0.1, most_cut = 0.5;
// The run gives up when the trust radius falls below this (Angstrom).
constexpr double smallest_trust = 1e-7;
// The model Hessian is evaluated again once an atom has moved this far
// (Angstrom) from where it was last evaluated: its bonds and torsions turn
// with the molecule. Its terms (which atoms are bonded) are looked for again
// once an atom has moved find_after from where they were found.
constexpr double update_after = 0.1, find_after = 0.6;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  return opt::dot(a.data(), b.data(), a.size());
}

bool all_finite(double e, const std::vector<double>& f) {
  if (!std::isfinite(e)) return false;
  for (const double v : f)
    if (!std::isfinite(v)) return false;
  return true;
}

// The largest length of an atom's 3-vector among the atoms that move, for a
// vector over all coordinates (full) or over the moving ones only.
double largest_atom(const std::vector<double>& v, const std::vector<int>& moving, bool full) {
  double best = 0.0;
  for (std::size_t k = 0; k + 2 < moving.size(); k += 3) {
    const std::size_t i = full ? static_cast<std::size_t>(moving[k]) : k;
    best = std::fmax(best, std::sqrt(v[i] * v[i] + v[i + 1] * v[i + 1] + v[i + 2] * v[i + 2]));
  }
  return best;
}

// The largest distance an atom has moved between two geometries.
double farthest_move(const std::vector<double>& a, const std::vector<double>& b) {
  double best = 0.0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
    const double dx = a[i] - b[i], dy = a[i + 1] - b[i + 1], dz = a[i + 2] - b[i + 2];
    best = std::fmax(best, std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return best;
}

std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char text[300];
  std::snprintf(text, sizeof text, fmt, a, b, c);
  return text;
}

// The limited-memory BFGS inverse Hessian over a first guess: the newest
// `history` pairs in a ring.
class inverse_hessian {
 public:
  // Takes the pair (s, y); only pairs of positive curvature keep the inverse
  // positive definite.
  void add(const std::vector<double>& s, const std::vector<double>& y) {
    const double sy = dot(s, y);
    if (!(sy > 1e-10 * std::sqrt(dot(s, s) * dot(y, y)))) return;
    std::size_t slot = (first_ + count_) % history;
    if (count_ == history)
      first_ = (first_ + 1) % history;
    else
      ++count_;
    if (s_.size() < history) s_.resize(history), y_.resize(history), rho_.resize(history);
    s_[slot] = s, y_[slot] = y, rho_[slot] = 1.0 / sy;
  }
  void clear() { count_ = 0, first_ = 0; }

  // r = H^-1 q by the two loops of Nocedal's recursion, oldest pair first.
  void apply(const model_inverse& guess, const std::vector<double>& q, std::vector<double>& r) {
    const std::size_t n = q.size();
    alpha_.resize(count_);
    work_ = q;
    for (std::size_t k = count_; k-- > 0;) {
      const std::size_t i = (first_ + k) % history;
      alpha_[k] = rho_[i] * dot(s_[i], work_);
      const double a = alpha_[k];
      const double* y = y_[i].data();
      for (std::size_t j = 0; j < n; ++j) work_[j] -= a * y[j];
    }
    r.resize(n);
    guess.apply(work_.data(), r.data());
    for (std::size_t k = 0; k < count_; ++k) {
      const std::size_t i = (first_ + k) % history;
      const double c = alpha_[k] - rho_[i] * dot(y_[i], r);
      const double* s = s_[i].data();
      for (std::size_t j = 0; j < n; ++j) r[j] += c * s[j];
    }
  }

 private:
  std::vector<std::vector<double>> s_, y_;
  std::vector<double> rho_, alpha_, work_;
  std::size_t first_ = 0, count_ = 0;
};

}  // namespace

outcome minimize(std::span<const std::int32_t> codes, std::span<const double> start,
                 const relax_options& o, const evaluator& evaluate,
                 const relax_callback& callback) {
  const std::size_t atoms = codes.size(), n3 = 3 * atoms;
  std::vector<char> fixed(atoms, 0);
  for (const std::size_t a : o.fixed_atoms) fixed[a] = 1;
  std::vector<int> moving;
  for (std::size_t i = 0; i < n3; ++i)
    if (!fixed[i / 3]) moving.push_back(static_cast<int>(i));
  const std::size_t n = moving.size();

  outcome out;
  out.positions.assign(start.begin(), start.end());
  out.forces.assign(n3, 0.0);
  evaluate(out.positions, out.energy, out.forces);
  out.force_calls = 1;
  if (!all_finite(out.energy, out.forces))
    throw not_finite_error("the energy or forces of the start geometry are not finite");
  out.max_force = largest_atom(out.forces, moving, true);

  double trust = o.trust_radius;
  // Tells the callback; true when it asks to stop.
  const auto tell = [&](bool accepted, double energy, double max_force, double length,
                        const std::vector<double>& x, const std::vector<double>& f) {
    if (!callback) return false;
    relax_step r;
    r.step = out.steps, r.force_calls = out.force_calls, r.accepted = accepted;
    r.energy = energy, r.max_force = max_force, r.step_length = length, r.trust_radius = trust;
    r.positions = x, r.forces = f;
    return callback(r) == relax_action::stop;
  };
  const auto finish = [&](relax_stop why, std::string message) {
    out.reason = why;
    out.message = std::move(message);
    return out;
  };
  const auto converged_message = [&] {
    return format("converged: largest force %.4g eV/Angstrom below fmax %g", out.max_force, o.fmax);
  };
  if (tell(true, out.energy, out.max_force, 0.0, out.positions, out.forces))
    return finish(relax_stop::callback, "stopped by the callback at the start geometry");
  if (n == 0) return finish(relax_stop::converged, "converged: every atom is fixed");
  if (out.max_force < o.fmax) return finish(relax_stop::converged, converged_message());

  model_inverse first(codes, out.positions, moving);
  inverse_hessian memory;
  std::vector<double> g(n), d, p(n), y(n), trial_x = out.positions, trial_f(n3), trial_g(n);
  for (std::size_t k = 0; k < n; ++k) g[k] = -out.forces[static_cast<std::size_t>(moving[k])];
  int rejected_in_a_row = 0;
  std::vector<double> built_at = out.positions;  // where the model was made
  std::vector<double> found_at = out.positions;  // where its terms were found

  while (true) {
    if (out.steps >= o.max_steps)
      return finish(relax_stop::step_limit,
                    format("not converged after %.0f steps: largest force %.4g eV/Angstrom, "
                           "fmax %g",
                           static_cast<double>(out.steps), out.max_force, o.fmax));
    memory.apply(first, g, d);
    double slope = -dot(d, g);
    if (!(slope < 0.0)) {
      // Cannot happen with positive curvature pairs; rounding aside, start over.
      memory.clear();
      memory.apply(first, g, d);
      slope = -dot(d, g);
    }
    const double full = largest_atom(d, moving, false);
    if (!(full > 0.0))
      return finish(relax_stop::no_progress,
                    format("no progress: the forces (largest %.4g eV/Angstrom) only push or turn "
                           "the molecule as a whole, which moves no atom against another",
                           out.max_force));
    const double scale = full > trust ? trust / full : 1.0;
    for (std::size_t k = 0; k < n; ++k) p[k] = -scale * d[k];
    const double length = scale * full;
    // The quadratic model's drop along p (B d = g for the BFGS matrix B).
    const double predicted = scale * slope * (1.0 - 0.5 * scale);

    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(moving[k]);
      trial_x[i] = out.positions[i] + p[k];
    }
    double trial_e = 0.0;
    try {
      evaluate(trial_x, trial_e, trial_f);
    } catch (const tb::error& e) {
      ++out.force_calls;
      return finish(relax_stop::evaluation_failed,
                    "the calculator failed at a step from the geometry of step " +
                        std::to_string(out.steps) + ": " + e.what());
    }
    ++out.force_calls;
    const bool finite = all_finite(trial_e, trial_f);
    const double rise = trial_e - out.energy;
    const bool accept = finite && rise <= rise_tolerance * std::fmax(1.0, std::fabs(out.energy));
    if (finite) {
      for (std::size_t k = 0; k < n; ++k)
        trial_g[k] = -trial_f[static_cast<std::size_t>(moving[k])];
      for (std::size_t k = 0; k < n; ++k) y[k] = trial_g[k] - g[k];
      memory.add(p, y);
    }
    const double trial_max = finite ? largest_atom(trial_f, moving, true) : NAN;

    if (!accept) {
      ++out.rejected_steps;
      ++rejected_in_a_row;
      if (!finite && rejected_in_a_row == 1)
        out.warnings.push_back(
            "a step reached a geometry whose energy or forces are not finite;"
            " it was undone");
      // The minimum of the parabola through the two energies and the slope.
      const double along = slope * scale;  // p . g
      const double cut =
          finite ? std::clamp(-along / (2.0 * (rise - along)), least_cut, most_cut) : least_cut;
      trust = cut * length;
      if (tell(false, trial_e, trial_max, length, trial_x, trial_f))
        return finish(relax_stop::callback, "stopped by the callback after a rejected step");
      if (trust < smallest_trust)
        return finish(relax_stop::no_progress,
                      format("no progress: every step tried raised the energy, down to a trust "
                             "radius of %.3g Angstrom; largest force %.4g eV/Angstrom, fmax %g",
                             trust, out.max_force, o.fmax));
      continue;
    }

    rejected_in_a_row = 0;
    const double fit = predicted < 0.0 ? rise / predicted : 0.0;
    if (fit < poor_fit)
      trust = std::fmin(trust, 0.5 * length);
    else if (fit > good_fit && scale < 1.0)
      trust = std::fmin(2.0 * trust, o.max_trust_radius);
    trust = std::fmax(trust, smallest_trust);
    ++out.steps;
    std::swap(out.positions, trial_x);
    std::swap(out.forces, trial_f);
    std::swap(g, trial_g);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(moving[k]);
      trial_x[i] = out.positions[i];
    }
    out.energy = trial_e;
    out.max_force = trial_max;
    if (farthest_move(out.positions, built_at) > update_after) {
      if (farthest_move(out.positions, found_at) > find_after) {
        first.rebuild(out.positions);
        found_at = out.positions;
      } else {
        first.update(out.positions);
      }
      built_at = out.positions;
    }
    if (tell(true, out.energy, out.max_force, length, out.positions, out.forces))
      return finish(relax_stop::callback,
                    "stopped by the callback at step " + std::to_string(out.steps));
    const bool forces_ok = out.max_force < o.fmax;
    const bool energy_ok = o.energy_change == 0 || std::fabs(rise) < o.energy_change;
    const bool step_ok = o.max_step_length == 0 || length < o.max_step_length;
    if (forces_ok && energy_ok && step_ok) {
      std::string m = converged_message();
      if (o.energy_change > 0)
        m += format(", energy change %.3g eV below %g", std::fabs(rise), o.energy_change);
      if (o.max_step_length > 0)
        m += format(", step %.3g Angstrom below %g", length, o.max_step_length);
      return finish(relax_stop::converged, m);
    }
  }
}

}  // namespace tb::opt
