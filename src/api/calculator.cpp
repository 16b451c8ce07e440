#include "tbrelax/calculator.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "api/model_state.hpp"
#include "core/diagnostics.hpp"
#include "core/elements.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/params.hpp"
#include "core/state.hpp"
#include "electronic/energy.hpp"
#include "electronic/occupation.hpp"
#include "electronic/properties.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "linalg/lapack.hpp"

namespace tb {

namespace {

// Levels closer than this (eV) count as one: symmetry makes degenerate levels
// equal to about 1e-14 eV, and a real gap is far larger.
constexpr double degenerate_within = 1e-6;

// Where a level is only partly filled across degenerate orbitals (an N atom,
// O2), the energy is not differentiable: a displacement splits the level and
// the electrons take the lower part. The forces are then those of the
// orbitals the solver happened to return.
void warn_if_degenerate(const state& s, const rvec& eps, warning_list& found) {
  // A lone atom stays degenerate wherever it is moved: its forces are zero.
  if (s.at_count < 2) return;
  const int n = s.wfunc_count;
  const occupation occ = fill_occupations(n, s.el_count, s.unpaired);
  const auto occupation = [&](int k) { return static_cast<int>(occ.of(k)); };
  for (int k = 1; k < n; ++k)
    if (occupation(k) != occupation(k + 1) && std::fabs(eps(k + 1) - eps(k)) <= degenerate_within) {
      const int f = occupation(k), g = occupation(k + 1);
      char text[300];
      std::snprintf(text, sizeof text,
                    "the highest occupied level is degenerate: orbital %d (%.6f eV, %d "
                    "electron%s) and orbital %d (%d electron%s) lie within %g eV, so the energy "
                    "has no unique derivative here; the forces are those of one choice of orbitals",
                    k, eps(k), f, f == 1 ? "" : "s", k + 1, g, g == 1 ? "" : "s",
                    degenerate_within);
      found.note(text);
      return;
    }
}

// The electronic structure of the evaluation the work arrays hold.
electronic_structure structure_of(const state& s, const evaluation_arrays& w, const request& what,
                                  thread_pool* pool) {
  electronic_structure e;
  const int n = s.wfunc_count;
  const occupation occ = fill_occupations(n, s.el_count, s.unpaired);
  for (int k = 1; k <= n; ++k) {
    e.orbital_energies.push_back(w.eig_val(k));
    e.occupations.push_back(static_cast<int>(occ.of(k)));
    if (occ.of(k) > 0) e.homo = k - 1;
    if (occ.of(k) == 0 && e.lumo < 0) e.lumo = k - 1;
  }
  e.homo_lumo_gap = e.homo >= 0 && e.lumo >= 0 ? w.eig_val(e.lumo + 1) - w.eig_val(e.homo + 1)
                                               : std::numeric_limits<double>::quiet_NaN();
  std::vector<double> gross;
  gross_populations(n, w.dens, w.smat, gross);
  mulliken_charges(s, gross, e.charges);
  e.dipole = dipole_moment(s, w.dens, e.charges, centre_of_mass(s));
  mayer_bond_orders(s, w.dens, w.smat, what.bond_order_range, e.bond_orders, pool);
  if (what.orbitals) {
    e.coefficients.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int k = 1; k <= n; ++k)
      for (int mu = 1; mu <= n; ++mu)
        e.coefficients[static_cast<std::size_t>(mu - 1) * static_cast<std::size_t>(n) +
                       static_cast<std::size_t>(k - 1)] = w.eig_vec(mu, k);
  }
  return e;
}

// A number as a message shows it: "nan" whatever its sign bit.
std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A driver given NaN would go on with it (an optimizer, a dynamics): an
// energy or a force that is not a number is an error, with what the
// evaluation found on the way (a singular overlap).
void refuse_not_finite(const molecule& m, const result& r, const warning_list& found) {
  const std::string why = found.messages.empty() ? "" : " (" + found.messages.front() + ")";
  if (!std::isfinite(r.energy))
    throw not_finite_error("the energy is " + number_text(r.energy) + ", not a finite number" +
                           why);
  for (std::size_t k = 0; k < r.forces.size(); ++k)
    if (!std::isfinite(r.forces[k])) {
      const std::size_t i = k / 3;
      throw not_finite_error("the force on atom at index " + std::to_string(i) + " (" +
                             std::string(symbol(m.elements()[i])) + ") is [" +
                             number_text(r.forces[3 * i]) + ", " +
                             number_text(r.forces[3 * i + 1]) + ", " +
                             number_text(r.forces[3 * i + 2]) + "], not finite" + why);
    }
}

void refuse_not_finite_hessian(const std::vector<double>& h, std::size_t rows) {
  for (std::size_t k = 0; k < h.size(); ++k)
    if (!std::isfinite(h[k]))
      throw not_finite_error("the Hessian holds a value that is not a finite number (row " +
                             std::to_string(k % rows) + ", column " + std::to_string(k / rows) +
                             ")");
}

std::string what_is_evaluated(const common_var& s, bool hessian) {
  return std::string(hessian ? "the Hessian" : "an evaluation") + " of " +
         std::to_string(s.at_count) + " atoms (" + std::to_string(s.wfunc_count) +
         " orbitals: arrays of " + std::to_string(s.wfunc_count) + " x " +
         std::to_string(s.wfunc_count) + " doubles)";
}

}  // namespace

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
      set_default_cell(s);
      set_up_molecule(s, m, false);
      shape.assign(elements.begin(), elements.end());
    } else {
      set_coordinates(s, m.positions());
    }
    s.el_count = m.electrons();
    s.unpaired = m.unpaired();
  }

  // The calculator's own threads, made at the first call that needs them:
  // as many as asked for (at most the processors), or by default as many as
  // the work is worth.
  pool_on_demand threads_;
  const thread_pool* told_ = nullptr;  // the pool whose missing threads were reported
  thread_pool* pool(int worth, warning_list& found) {
    thread_pool* p = threads_.get(worth);
    if (p && p != told_ && threads_.refused() > 0) {
      told_ = p;
      found.note("only " + std::to_string(p->size()) + " of the " + std::to_string(p->requested()) +
                 " threads asked for could be started (the system refused the others: a "
                 "limit on processes or threads); the evaluations run on those");
    }
    return p;
  }

  result run(const molecule& m, const request& what) {
    const bool hessian = what.hessian, properties = what.properties || what.orbitals;
    if (properties && !(what.bond_order_range >= 0.0))
      throw input_error("bond_order_range must be 0 or more (Angstrom), not " +
                        std::to_string(what.bond_order_range));
    load(m);
    result r;
    warning_list found;
    const methods how{opts.forces, opts.solver};
    thread_pool* threads =
        pool(hessian ? hessian_threads_worth(s) : threads_worth(s.wfunc_count, how), found);
    // Before the arrays are obtained: at a new size or set, and for every Hessian.
    ws.vectors = what.orbitals;
    const bool shaping = !ws.arrays.fits(s.wfunc_count, how.forces, how.solver, ws.vectors);
    if (shaping || hessian) {
      const int k = threads ? threads->size() : 1;
      double need = shaping ? evaluation_bytes(s.wfunc_count, s.at_count, how, k, ws.vectors) : 0.0;
      if (hessian)
        need += hessian_bytes(s.at_count, opts.forces) +
                (k > 1 ? evaluation_bytes(s.wfunc_count, s.at_count, how) : 0.0);
      check_memory(what_is_evaluated(s, hessian), need, need);
    }
    ws.lapack.threads = capped_threads(opts.lapack_threads > 0 ? opts.lapack_threads
                                       : threads               ? threads->size()
                                                               : 1);
    force(s, found, r.energy, ws, how, threads);
    warn_if_degenerate(s, ws.arrays.eig_val, found);
    const std::int32_t n = s.at_count;
    r.forces.resize(3 * static_cast<std::size_t>(n));
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::size_t k = 3 * static_cast<std::size_t>(i - 1);
      r.forces[k] = s.fx(i), r.forces[k + 1] = s.fy(i), r.forces[k + 2] = s.fz(i);
    }
    // An undefined solution is no result: the own solver's failure is an
    // error, as LAPACK's is; nor is a number that is none.
    if (!found.failures.empty()) throw convergence_error(found.failures.front());
    refuse_not_finite(m, r, found);
    if (properties) r.electronic = structure_of(s, ws.arrays, what, threads);
    if (hessian) {
      // The displacements share the threads; the force calls inside run on
      // one each (OpenBLAS too).
      ws.lapack.threads = 1;
      std::vector<double>* slopes = properties ? &r.electronic->dipole_derivatives : nullptr;
      if (opts.forces == force_method::analytic)
        hess_analytic(s, found, ws, opts.solver, true, threads, slopes);
      else  // as tbfreq: from the coordinates the force call left
        hess_cre(s, found, &ws, threads, slopes);
      const std::size_t m3 = static_cast<std::size_t>(s.hess.rows());
      r.hessian.assign(s.hess.data(), s.hess.data() + m3 * m3);  // symmetric: rows = columns
      s.hess.release_if_allocated(), s.hesel.release_if_allocated();
      s.hesrep.release_if_allocated();
      if (!found.failures.empty()) throw convergence_error(found.failures.front());
      refuse_not_finite_hessian(r.hessian, 3 * static_cast<std::size_t>(n));
    }
    r.warnings = std::move(found.messages);
    return r;
  }
};

calculator::calculator(const options& opts) : impl_(std::make_unique<impl>()) {
  impl_->ws.lapack_solve = lapack_density;
  if (opts.threads < 0)
    throw input_error("threads must be 0 (as many as the molecule is worth) or more, not " +
                      std::to_string(opts.threads));
  if (opts.lapack_threads < 0)
    throw input_error("lapack_threads must be 0 (as threads) or more, not " +
                      std::to_string(opts.lapack_threads));
  impl_->opts = opts;
  impl_->threads_ = pool_on_demand(opts.threads);
}
calculator::~calculator() = default;
calculator::calculator(calculator&&) noexcept = default;
calculator& calculator::operator=(calculator&&) noexcept = default;

result calculator::evaluate(const molecule& m) { return impl_->run(m, request{}); }
result calculator::evaluate_with_hessian(const molecule& m) {
  request what;
  what.hessian = true;
  return impl_->run(m, what);
}
result calculator::evaluate(const molecule& m, const request& what) { return impl_->run(m, what); }
const options& calculator::settings() const { return impl_->opts; }

std::size_t calculator::memory_needed(const molecule& m, bool hessian) const {
  int orbitals = 0;
  for (element e : m.elements()) orbitals += norb(code_of_atomic_number(static_cast<int>(e)));
  const auto atoms = static_cast<int>(m.size());
  const methods how{impl_->opts.forces, impl_->opts.solver};
  double need = evaluation_bytes(orbitals, atoms, how, 1, false);
  if (hessian) need += hessian_bytes(atoms, impl_->opts.forces);
  return static_cast<std::size_t>(need);
}

void check_memory_for(const std::string& what, double bytes) { check_memory(what, bytes, bytes); }

}  // namespace tb
