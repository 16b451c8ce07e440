/*
 * Checks relaxation settings against their allowed ranges and turns stop reasons into text. The
 * checks run in a fixed order and the first failure throws input_error, so a message reports one
 * problem even if several settings are bad. Passing leaves the options unchanged.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "tbrelax/errors.hpp"
#include "tbrelax/relax_options.hpp"

namespace tb {

namespace {

std::string number(double v) {
  char text[40];
  // Six significant digits at most: 0.12345678 is shown as 0.123457.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

void check_relax_options(const relax_options& o, std::size_t atoms) {
  const auto refuse = [](const std::string& what) { throw input_error("relax options: " + what); };
  // NaN fails either test; infinity is above 0, so only isfinite stops it.
  if (!(std::isfinite(o.fmax) && o.fmax > 0))
    refuse("fmax must be a finite number above 0 eV/Angstrom, not " + number(o.fmax));
  if (!(std::isfinite(o.energy_change) && o.energy_change >= 0))
    refuse("energy_change must be a finite number of eV, 0 (off) or more, not " +
           number(o.energy_change));
  if (!(std::isfinite(o.max_step_length) && o.max_step_length >= 0))
    refuse("max_step_length must be a finite number of Angstrom, 0 (off) or more, not " +
           number(o.max_step_length));
  if (o.max_steps < 1) refuse("max_steps must be 1 or more, not " + std::to_string(o.max_steps));
  if (!(std::isfinite(o.trust_radius) && o.trust_radius > 0))
    refuse("trust_radius must be a finite number above 0 Angstrom, not " + number(o.trust_radius));
  // trust_radius is known to be finite and positive by now; equal radii pass.
  if (!(std::isfinite(o.max_trust_radius) && o.max_trust_radius >= o.trust_radius))
    refuse("max_trust_radius must be finite and at least trust_radius (" + number(o.trust_radius) +
           " Angstrom), not " + number(o.max_trust_radius));
  // Indices count from 0: with 3 atoms, 2 passes and 3 is refused. For no atoms the message avoids
  // atoms - 1, which would wrap around.
  for (const std::size_t a : o.fixed_atoms)
    if (a >= atoms)
      refuse("fixed atom " + std::to_string(a) + " is not an atom of the molecule (atoms 0 to " +
             std::to_string(atoms == 0 ? 0 : atoms - 1) + ")");
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view to_string(relax_stop s) {
  switch (s) {
    case relax_stop::converged:
      return "converged";
    case relax_stop::step_limit:
      return "step_limit";
    case relax_stop::callback:
      return "callback";
    case relax_stop::no_progress:
      return "no_progress";
    case relax_stop::evaluation_failed:
      return "evaluation_failed";
  }
  return "unknown";
}

}  // namespace tb
