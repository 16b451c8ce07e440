#include "driver/freq.hpp"

#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include "core/text.hpp"
#include "driver/exit_status.hpp"
#include "driver/program.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "io/format.hpp"
#include "io/output.hpp"

namespace tb {

std::string hessian_text(const common_var& s, thread_pool* pool) {
  // Rows by parts of 8 rows or more: a number is cheap, a batch is not
  // (docs/performance.md, Grains).
  return text_by_parts(pool, s.hess.rows(), 8, [&](std::string& text, int r0, int r1) {
    for (int p = r0 + 1; p <= r1; ++p) {
      for (int q = 1; q <= s.hess.cols(); ++q) {
        if (q > 1) text += ' ';
        append_general(text, s.hess(p, q), 17);
      }
      text += '\n';
    }
  });
}

void write_hessian(const common_var& s, const std::string& path) {
  replace_file(path, hessian_text(s));
}

void write_molden(const common_var& s, const harmonic_modes& m, const std::string& path) {
  replace_file(path, molden_text(s, m));
}

int run_freq(state& s, console& con, const freq_paths& paths, thread_pool* pool) {
  pool_on_demand fixed(pool);
  return run_freq(s, con, paths, fixed);
}

int run_freq(state& s, console& con, const freq_paths& paths, pool_on_demand& threads) {
  if (const int status = read_input(s, con, paths.input)) return status;
  if (s.at_count == 0) return nothing_to(s, con, "vibrate");
  thread_pool* pool = threads.get(hessian_threads_worth(s));
  // The Hessian's arrays are obtained already and filled now; a thread that
  // takes displacements has force arrays of its own (fewer threads take them
  // where the memory would not hold them all, but one is needed).
  check_run_memory(s, "the Hessian",
                   hessian_bytes(s.at_count, force_method::finite_difference) +
                       (pool ? evaluation_bytes(s.wfunc_count, s.at_count, methods{}) : 0.0),
                   pool);
  con.line("harmonic frequencies...");
  double E = 0.0;
  force(s, con, E, pool);
  double fmax = 0.0;
  for (int i = 1; i <= s.at_count; ++i) {
    const double f = std::sqrt((s.fx(i) * s.fx(i) + s.fy(i) * s.fy(i)) + s.fz(i) * s.fz(i));
    if (!(f <= fmax)) fmax = f;  // a NaN force is reported as such
  }
  con.line("energy (eV):" + fortran_f(E, 20, 8));
  con.line("largest force (eV/Angstrom):" + fortran_f(fmax, 14, 8));
  // No Hessian of a geometry whose energy is not a number: its wavenumbers
  // would be printed, and written, as if they meant something.
  if (!std::isfinite(E) || !std::isfinite(fmax)) {
    con.line(std::string("ERROR: ") + (std::isfinite(E) ? "a force" : "the energy") +
             " is not a finite number; no frequencies are computed and " + paths.hessian + " and " +
             paths.molden + " are not written");
    free_state(s);
    return exit_not_finite;
  }
  // Residual forces give the rotations wavenumbers (an H atom 1 Angstrom from
  // the centre under F eV/Angstrom: about 521 sqrt(F) cm^-1) and shift low
  // modes. tbrelax stops with forces of a few 1e-3, which costs the rotations
  // some 25 cm^-1 and the vibrations under 1 cm^-1; above 1e-2 say so.
  if (!(fmax <= 1e-2)) con.line("The geometry is not at a minimum: relax it first (tbrelax)");

  hess_cre(s, con, nullptr, pool);
  // hessian.dat is written and flushed while the modes are worked out and
  // shown; it takes its place where it always has, after the mode lines, as
  // the molden file is written. A failure before that point leaves no new
  // file, and the molden file takes its place only after hessian.dat.
  staged_in_background hessian(paths.hessian, hessian_text(s, pool));
  harmonic_modes m;
  analyse_modes(s, m);

  std::vector<std::string> listing;
  listing.emplace_back("translations and rotations (cm-1):");
  int k_ext = 0, k_vib = 0;
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) != 0) listing.push_back(i11(++k_ext) + fortran_f(m.wavenumbers(k), 16, 2));
  listing.emplace_back("vibrations (cm-1, an imaginary one as a negative number):");
  for (int k = 1; k <= m.n; ++k)
    if (m.external(k) == 0) listing.push_back(i11(++k_vib) + fortran_f(m.wavenumbers(k), 16, 2));
  if (k_vib == 0) listing.emplace_back("none");
  con.lines(listing);

  hessian.commit();
  std::optional<staged_file> molden_file;
  std::exception_ptr molden_failed;
  try {
    molden_file.emplace(paths.molden, molden_text(s, m, pool));
  } catch (...) {
    molden_failed = std::current_exception();
  }
  hessian.finish();
  if (molden_failed) std::rethrow_exception(molden_failed);
  molden_file->commit();
  con.line("The Hessian is in " + paths.hessian + ", the normal modes in " + paths.molden);
  con.out().flush();
  free_state(s);
  return exit_ok;
}

}  // namespace tb
