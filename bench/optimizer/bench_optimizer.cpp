// The optimizer on the benchmark's start geometries: force calls to
// convergence, the final energy, and the optimizer's own time per step
// against the time of one force call (the library's default method, one
// thread). The evaluations are timed inside the run, so the own time is the
// run's wall time less theirs.
// Usage: tbbench_optimizer [--fmax F] [--trust R MAX] [--repeat R] [--replay] [--trace]
//        FILE.xyz...
// --repeat: each relaxation R times (the same path), the fastest own time and
// force call of the R kept; --replay: the repeats after the first take the
// first run's energies and forces instead of calling the calculator (the same
// path, with the optimizer's data and code still in the caches: its own time
// without the cost of coming back from a force call); --trace: one line per
// force call on standard error.
// Prints one line per molecule: name atoms calls steps rejected energy fmax
// reason own_ms_per_step force_ms own_fraction.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/elements.hpp"
#include "optimize/minimize.hpp"
#include "tbrelax/calculator.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  tb::relax_options o;
  int first = 1;
  bool trace = false, replay = false;
  int repeat = 1;
  while (first < argc && argv[first][0] == '-') {
    if (std::strcmp(argv[first], "--trace") == 0) {
      trace = true, ++first;
    } else if (std::strcmp(argv[first], "--replay") == 0) {
      replay = true, ++first;
    } else if (std::strcmp(argv[first], "--repeat") == 0 && first + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[first + 1])), first += 2;
    } else if (std::strcmp(argv[first], "--trust") == 0 && first + 2 < argc) {
      o.trust_radius = std::atof(argv[first + 1]), o.max_trust_radius = std::atof(argv[first + 2]);
      first += 3;
    } else if (std::strcmp(argv[first], "--fmax") == 0 && first + 1 < argc) {
      o.fmax = std::atof(argv[first + 1]), first += 2;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr,
                 "usage: tbbench_optimizer [--fmax F] [--trust R MAX] [--repeat R] [--replay] "
                 "[--trace] FILE.xyz...\n");
    return 2;
  }
  std::printf("%-20s %5s %6s %6s %5s %16s %10s %-12s %10s %10s %8s\n", "molecule", "atoms", "calls",
              "steps", "rej", "energy_eV", "fmax", "reason", "own_ms", "force_ms", "own/call");
  try {
    for (int a = first; a < argc; ++a) {
      const tb::xyz_molecule_file f = tb::read_xyz(argv[a]);
      tb::options opts;
      opts.threads = 1;
      tb::calculator calc(opts);
      std::vector<std::int32_t> codes;
      for (const tb::element e : f.mol.elements())
        codes.push_back(tb::code_of_atomic_number(static_cast<int>(e)));
      tb::molecule at = f.mol;
      double in_force = 0.0;
      std::vector<double> energies, all_forces;  // of the first run, for --replay
      bool replaying = false;
      std::size_t next = 0;
      const auto evaluate = [&](std::span<const double> x, double& e, std::span<double> forces) {
        const auto t0 = clock_type::now();
        if (replaying) {
          e = energies[next];
          std::copy_n(all_forces.begin() + static_cast<std::ptrdiff_t>(next * forces.size()),
                      forces.size(), forces.begin());
          ++next;
        } else {
          at.set_positions(x);
          const tb::result r = calc.evaluate(at);
          e = r.energy;
          for (std::size_t k = 0; k < r.forces.size(); ++k) forces[k] = r.forces[k];
          if (replay) {
            energies.push_back(e);
            all_forces.insert(all_forces.end(), r.forces.begin(), r.forces.end());
          }
        }
        in_force += seconds_since(t0);
      };
      const auto show = [&](const tb::relax_step& r) {
        std::fprintf(stderr, "%5d %5d %c %18.10f %10.3e %9.2e %9.2e\n", r.step, r.force_calls,
                     r.accepted ? '+' : '-', r.energy, r.max_force, r.step_length, r.trust_radius);
        return tb::relax_action::go_on;
      };
      tb::opt::outcome out;
      double own = 1e300, per_call = 1e300;
      for (int k = 0; k < repeat; ++k) {
        replaying = replay && k > 0, next = 0;
        in_force = 0.0;
        const auto t0 = clock_type::now();
        out = tb::opt::minimize(codes, f.mol.positions(), o, evaluate,
                                trace && k == 0 ? tb::relax_callback(show) : nullptr);
        const double total = seconds_since(t0);
        if (!replaying) per_call = std::min(per_call, in_force / out.force_calls);
        own = std::min(own, (total - in_force) / std::max(1, out.steps + out.rejected_steps));
      }
      std::printf("%-20s %5zu %6d %6d %5d %16.8f %10.2e %-12s %10.4f %10.4f %8.4f\n",
                  f.title.c_str(), f.mol.size(), out.force_calls, out.steps, out.rejected_steps,
                  out.energy, out.max_force, std::string(tb::to_string(out.reason)).c_str(),
                  1e3 * own, 1e3 * per_call, own / per_call);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tbbench_optimizer: %s\n", e.what());
    return 1;
  }
  return 0;
}
