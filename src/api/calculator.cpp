#include "tbrelax/calculator.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "api/model_state.hpp"
#include "core/diagnostics.hpp"
#include "core/elements.hpp"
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
  gross_populations(n, w.dens, w.smat0, gross);
  mulliken_charges(s, gross, e.charges);
  e.dipole = dipole_moment(s, w.dens, e.charges, centre_of_mass(s));
  mayer_bond_orders(s, w.dens, w.smat0, what.bond_order_range, e.bond_orders, pool);
  if (what.orbitals) {
    e.coefficients.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    for (int k = 1; k <= n; ++k)
      for (int mu = 1; mu <= n; ++mu)
        e.coefficients[static_cast<std::size_t>(mu - 1) * static_cast<std::size_t>(n) +
                       static_cast<std::size_t>(k - 1)] = w.eig_vec(mu, k);
  }
  return e;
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

  int thread_count() const { return opts.threads > 0 ? opts.threads : available_processors(); }

  // The calculator's own threads, made at the first call that needs them.
  std::unique_ptr<thread_pool> threads_;
  thread_pool* pool() {
    const int k = thread_count();
    if (k <= 1) return nullptr;
    if (!threads_ || threads_->size() != k) threads_ = std::make_unique<thread_pool>(k);
    return threads_.get();
  }

  result run(const molecule& m, const request& what) {
    const bool hessian = what.hessian, properties = what.properties || what.orbitals;
    if (properties && !(what.bond_order_range >= 0.0))
      throw input_error("bond_order_range must be 0 or more (Angstrom), not " +
                        std::to_string(what.bond_order_range));
    load(m);
    result r;
    warning_list found;
    thread_pool* threads = pool();
    const methods how{opts.forces, opts.solver};
    ws.lapack.threads = opts.lapack_threads > 0 ? opts.lapack_threads : thread_count();
    force(s, found, r.energy, ws, how, threads);
    warn_if_degenerate(s, ws.arrays.eig_val, found);
    const std::int32_t n = s.at_count;
    r.forces.resize(3 * static_cast<std::size_t>(n));
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::size_t k = 3 * static_cast<std::size_t>(i - 1);
      r.forces[k] = s.fx(i), r.forces[k + 1] = s.fy(i), r.forces[k + 2] = s.fz(i);
    }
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
    }
    // An undefined solution is no result: the own solver's failure is an
    // error, as LAPACK's is.
    if (!found.failures.empty()) throw convergence_error(found.failures.front());
    r.warnings = std::move(found.messages);
    return r;
  }
};

calculator::calculator(const options& opts) : impl_(std::make_unique<impl>()) {
  impl_->ws.lapack_solve = enonort_lapack;
  if (opts.threads < 0)
    throw input_error("threads must be 0 (every processor) or more, not " +
                      std::to_string(opts.threads));
  if (opts.lapack_threads < 0)
    throw input_error("lapack_threads must be 0 (as threads) or more, not " +
                      std::to_string(opts.lapack_threads));
  impl_->opts = opts;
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

}  // namespace tb
