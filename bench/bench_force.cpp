// Benchmarks of one force call and of its parts (the build of S and H, the
// eigen-solution enonort, the density matrices, the finite-difference force
// loop), with LAPACK's dsygv on the same S and H as the yardstick for enonort,
// the LAPACK solver enonort_lapack against the bare dsygvd it calls, the
// analytic forces, and the kernels of enonort alone (tred2, tql2, the two
// kinds of product).
//
//   tbbench --list-molecules
//   tbbench --molecule=NAME [--row=FILE] [--threads=K] [--split-small] [benchmark flags]
//                                                     one molecule
//   tbbench [--threads=K] [benchmark flags]           every molecule, and the kernels alone
//   tbbench --table FILE...                           the summary table
//
// --threads=K (default 1) gives the force call and its parts (the build, the
// finite-difference loop, enonort, the density, the kernels, the analytic
// forces) a pool of K threads; they report wall-clock time, since the
// processor time of the calling thread leaves the workers out. OpenBLAS runs
// on one thread. --split-small lets the pool split work that the kernels
// would keep on one thread as too small (their grains), so that a grain can
// be measured again: the part on K threads below its grain against the same
// part on one (docs/performance.md, Grains).
//
// Without --molecule, two benchmarks of no molecule run too: batch/ (an
// empty batch on the pool: what a part must save to pay) and sweeps/ (the
// rotation kernel of tql2 on blocks of 8, 16 and 24 rows at either width).
//
// One molecule per process, so that the peak resident memory (ru_maxrss)
// taken after the force benchmark, which runs first, is that of the force
// call of that molecule.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "electronic/blocks.hpp"
#include "electronic/energy.hpp"
#include "electronic/repulsion.hpp"
#include "forces/analytic.hpp"
#include "forces/fd_forces.hpp"
#include "forces/force.hpp"
#include "forces/rep_force.hpp"
#include "io/input.hpp"
#include "linalg/density.hpp"
#include "linalg/eigen.hpp"
#include "linalg/enonort.hpp"
#include "linalg/lapack.hpp"
#include "linalg/product.hpp"
#include "linalg/rotations.hpp"
#include "linalg/simd.hpp"
#include "load_state.hpp"
#include "molecules.hpp"

extern "C" {
void dsygv_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
            const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
            int* info, std::size_t, std::size_t);
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
void openblas_set_num_threads(int);
}

namespace {

// The kernels' threads (--threads); none for one thread.
std::unique_ptr<tb::thread_pool> pool;
int threads = 1;

struct molecule {
  std::string name;
  std::function<std::string()> xyz;
};

std::string example(const std::string& file) {
  std::ifstream f(std::string(TB_EXAMPLES_DIR) + "/" + file);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::vector<molecule>& molecules() {
  using tbbench::alkane, tbbench::flake, tbbench::to_xyz;
  static const std::vector<molecule> m = {
      {"glycine", [] { return example("glycine.xyz"); }},
      {"octane", [] { return example("octane.xyz"); }},
      {"C16H34", [] { return to_xyz(alkane(16), "C16H34"); }},
      {"C33H68", [] { return to_xyz(alkane(33), "C33H68"); }},
      {"C60", [] { return to_xyz(tbbench::fullerene(), "C60"); }},
      {"C96H24", [] { return to_xyz(flake(4), "C96H24"); }},
      {"C66H134", [] { return to_xyz(alkane(66), "C66H134"); }},
      {"C150H30", [] { return to_xyz(flake(5), "C150H30"); }},
      {"C133H268", [] { return to_xyz(alkane(133), "C133H268"); }},
  };
  return m;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A molecule with S, H, dens and edens of its geometry, for the part benchmarks.
struct prepared {
  tb::state s;
  std::unique_ptr<tb::evaluation_arrays> w;
  std::ostringstream out;
  std::istringstream in{std::string(1000, '\n')};
  tb::console con{out, in};
  std::vector<double> x, y, z;

  explicit prepared(const std::string& xyz) {
    tbbench::load_state(s, xyz);
    const int n = s.wfunc_count;
    w = std::make_unique<tb::evaluation_arrays>(n);
    tb::build_s(s, w->smat);
    tb::build_h(s, w->hmat, w->smat);
    double E = 0;
    tb::evaluate_energy(s, con, *w, E);
    x.assign(s.x.data(), s.x.data() + s.at_count);
    y.assign(s.y.data(), s.y.data() + s.at_count);
    z.assign(s.z.data(), s.z.data() + s.at_count);
  }
  void restore_geometry() {
    std::copy(x.begin(), x.end(), s.x.data());
    std::copy(y.begin(), y.end(), s.y.data());
    std::copy(z.begin(), z.end(), s.z.data());
  }
};

void counters(benchmark::State& st, const tb::state& s) {
  st.counters["atoms"] = s.at_count;
  st.counters["n"] = s.wfunc_count;
}

void register_all(const molecule& m) {
  // Built on first use, after the force benchmark has taken its peak.
  auto prep = std::make_shared<std::unique_ptr<prepared>>();
  auto get = [prep, m]() -> prepared& {
    if (!*prep) *prep = std::make_unique<prepared>(m.xyz());
    return **prep;
  };
  const auto ms = benchmark::kMillisecond;
  // The parts that take the pool, timed on the wall clock after a warm-up:
  // the first calls on fresh threads are slower (the system may start them
  // on one processor and spread them only later) and would count in a
  // benchmark of a few iterations.
  auto threaded = [&](const char* part, auto fn) {
    benchmark::RegisterBenchmark((std::string(part) + "/" + m.name).c_str(), fn)
        ->Unit(ms)
        ->UseRealTime()
        ->MinWarmUpTime(0.3);
  };

  benchmark::RegisterBenchmark(("force/" + m.name).c_str(),
                               [m](benchmark::State& st) {
                                 tb::state s;
                                 tbbench::load_state(s, m.xyz());
                                 std::vector<double> x(s.x.data(), s.x.data() + s.at_count);
                                 std::vector<double> y(s.y.data(), s.y.data() + s.at_count);
                                 std::vector<double> z(s.z.data(), s.z.data() + s.at_count);
                                 std::ostringstream out;
                                 std::istringstream in(std::string(1000, '\n'));
                                 tb::console con(out, in);
                                 double E = 0;
                                 for (auto _ : st) {
                                   std::copy(x.begin(), x.end(), s.x.data());
                                   std::copy(y.begin(), y.end(), s.y.data());
                                   std::copy(z.begin(), z.end(), s.z.data());
                                   tb::force(s, con, E, pool.get());
                                   benchmark::DoNotOptimize(E);
                                 }
                                 counters(st, s);
                                 st.counters["peak_MiB"] = peak_mib();
                               })
      ->Unit(ms)
      ->UseRealTime();

  benchmark::RegisterBenchmark(("build/" + m.name).c_str(),
                               [get](benchmark::State& st) {
                                 prepared& p = get();
                                 for (auto _ : st) {
                                   tb::build_s(p.s, p.w->smat, pool.get());
                                   tb::build_h(p.s, p.w->hmat, p.w->smat, pool.get());
                                   benchmark::ClobberMemory();
                                 }
                                 counters(st, p.s);
                               })
      ->Unit(ms)
      ->UseRealTime();

  threaded("enonort", [get](benchmark::State& st) {
    prepared& p = get();
    tb::evaluation_arrays& w = *p.w;
    for (auto _ : st) {
      tb::enonort(p.s.wfunc_count, p.con, w.eig_val, w.hmat, w.smat, w.eig_vec, nullptr,
                  pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  threaded("density", [get](benchmark::State& st) {
    prepared& p = get();
    tb::evaluation_arrays& w = *p.w;
    for (auto _ : st) {
      tb::fill_density(p.s.wfunc_count, p.s.el_count / 2, p.s.el_count % 2, w.eig_val, w.eig_vec,
                       w.dens, w.edens, 0, pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  // The kernels of enonort on the overlap and Hamiltonian of the molecule:
  // the reduction and the QL method of S (each iteration copies its input
  // first, O(n^2) of the O(n^3)), H S and the upper triangle of S^T H.
  threaded("tred2", [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count;
    tb::rmat z("z", n, n), scratch("scratch", n, n);
    tb::rvec d("d", n), e("e", n);
    for (auto _ : st) {
      std::copy(p.w->smat0.data(), p.w->smat0.data() + z.count(), z.data());
      tb::tred2_width(0, n, d, e, z, &scratch, pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  threaded("tql2", [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count;
    tb::rmat z0("z0", n, n), z("z", n, n);
    tb::rvec d0("d0", n), e0("e0", n), d("d", n), e("e", n);
    std::copy(p.w->smat0.data(), p.w->smat0.data() + z0.count(), z0.data());
    tb::tred2_width(0, n, d0, e0, z0);
    int ierr = 0;
    for (auto _ : st) {
      std::copy(z0.data(), z0.data() + z.count(), z.data());
      std::copy(d0.data(), d0.data() + n, d.data());
      std::copy(e0.data(), e0.data() + n, e.data());
      tb::tql2(n, n, d, e, z, ierr, pool.get());
      benchmark::ClobberMemory();
    }
    if (ierr != 0) st.SkipWithError("tql2 did not converge");
    counters(st, p.s);
  });

  threaded("product_nn", [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count;
    tb::rmat c("c", n, n);
    for (auto _ : st) {
      tb::product_nn(n, n, n, p.w->hmat0.data(), n, p.w->smat0.data(), n, c.data(), n, 0,
                     pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  threaded("product_tn", [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count;
    tb::rmat c("c", n, n);
    for (auto _ : st) {
      tb::product_tn_upper(n, n, p.w->smat0.data(), n, p.w->hmat0.data(), n, c.data(), n, 0,
                           pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  benchmark::RegisterBenchmark(("fd_forces/" + m.name).c_str(),
                               [get](benchmark::State& st) {
                                 prepared& p = get();
                                 for (auto _ : st) {
                                   p.restore_geometry();
                                   tb::fd_forces(p.s, *p.w, pool.get());
                                   benchmark::ClobberMemory();
                                 }
                                 counters(st, p.s);
                               })
      ->Unit(ms)
      ->UseRealTime();

  // The repulsion energy and forces alone (their pair terms on the pool).
  threaded("repulsion", [get](benchmark::State& st) {
    prepared& p = get();
    double E = 0;
    for (auto _ : st) {
      tb::ener_rep(p.s, p.con, E, pool.get());
      benchmark::DoNotOptimize(E);
    }
    counters(st, p.s);
  });
  threaded("rep_forces", [get](benchmark::State& st) {
    prepared& p = get();
    for (auto _ : st) {
      tb::rep_forces(p.s, pool.get());
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  });

  // The analytic forces of the same geometry: electronic and repulsive.
  benchmark::RegisterBenchmark(("analytic/" + m.name).c_str(),
                               [get](benchmark::State& st) {
                                 prepared& p = get();
                                 for (auto _ : st) {
                                   tb::analytic_electronic_forces(p.s, *p.w, pool.get());
                                   tb::rep_forces(p.s, pool.get());
                                   benchmark::ClobberMemory();
                                 }
                                 counters(st, p.s);
                               })
      ->Unit(ms)
      ->UseRealTime();

  benchmark::RegisterBenchmark(("dsygv/" + m.name).c_str(), [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count, itype = 1;
    std::vector<double> a(static_cast<std::size_t>(n) * n), b(a.size()), w(n);
    int lwork = -1, info = 0;
    double q = 0;
    dsygv_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), &q, &lwork, &info, 1, 1);
    lwork = static_cast<int>(q);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    for (auto _ : st) {
      std::copy(p.w->hmat0.data(), p.w->hmat0.data() + a.size(), a.data());
      std::copy(p.w->smat0.data(), p.w->smat0.data() + b.size(), b.data());
      dsygv_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork, &info,
             1, 1);
      benchmark::ClobberMemory();
    }
    if (info != 0) st.SkipWithError("dsygv failed");
    counters(st, p.s);
  })->Unit(ms);

  // The LAPACK solver with a kept scratch: its copies of H and S and of the
  // eigenvectors included.
  benchmark::RegisterBenchmark(("lapack/" + m.name).c_str(), [get](benchmark::State& st) {
    prepared& p = get();
    tb::evaluation_arrays& w = *p.w;
    tb::lapack_scratch kept;
    kept.shape(p.s.wfunc_count, true);
    for (auto _ : st) {
      tb::enonort_lapack(p.s.wfunc_count, p.con, w.eig_val, w.hmat, w.smat, w.eig_vec, &kept);
      benchmark::ClobberMemory();
    }
    counters(st, p.s);
  })->Unit(ms);

  // The bare dsygvd call it makes, workspace preallocated; restoring the
  // inputs it destroys is not timed.
  benchmark::RegisterBenchmark(("dsygvd/" + m.name).c_str(), [get](benchmark::State& st) {
    prepared& p = get();
    const int n = p.s.wfunc_count, itype = 1;
    std::vector<double> a(static_cast<std::size_t>(n) * n), b(a.size()), w(n);
    int lwork = -1, liwork = -1, info = 0, iq = 0;
    double q = 0;
    dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), &q, &lwork, &iq, &liwork,
            &info, 1, 1);
    lwork = static_cast<int>(q), liwork = iq;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    for (auto _ : st) {
      st.PauseTiming();
      std::copy(p.w->hmat0.data(), p.w->hmat0.data() + a.size(), a.data());
      std::copy(p.w->smat0.data(), p.w->smat0.data() + b.size(), b.data());
      st.ResumeTiming();
      dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork,
              iwork.data(), &liwork, &info, 1, 1);
      benchmark::ClobberMemory();
    }
    if (info != 0) st.SkipWithError("dsygvd failed");
    counters(st, p.s);
  })->Unit(ms);
}

// Benchmarks of no molecule: an empty batch on the pool, and the rotation
// kernel on one block of rows at a time.
void register_kernels() {
  benchmark::RegisterBenchmark("batch/empty", [](benchmark::State& st) {
    if (!pool) {
      st.SkipWithError("needs --threads=K with K > 1");
      return;
    }
    for (auto _ : st) pool->run(pool->size(), [](int) {});
  })->UseRealTime();
  for (int width : {2, 4})
    for (int rows : {8, 16, 24}) {
      const std::string name =
          "sweeps/width:" + std::to_string(width) + "/rows:" + std::to_string(rows);
      benchmark::RegisterBenchmark(name.c_str(), [width, rows](benchmark::State& st) {
        if (width == 4 && !tb::wide_rotations_available()) {
          st.SkipWithError("no AVX");
          return;
        }
        // 16 sweeps over 400 columns, on z of `rows` rows.
        constexpr int cols = 400, count = 16;
        std::vector<double> z(static_cast<std::size_t>(rows) * cols, 0.5), c, s;
        std::vector<tb::rotation_sweep> sweeps;
        for (int q = 0; q < count; ++q) {
          sweeps.push_back(tb::rotation_sweep{cols, 1, static_cast<int>(c.size())});
          for (int i = 1; i < cols; ++i) {
            const double a = 0.001 * (i + q);
            c.push_back(std::cos(a)), s.push_back(std::sin(a));
          }
        }
        for (auto _ : st) {
          tb::apply_sweeps(z.data(), rows, rows, sweeps.data(), count, c.data(), s.data(), width);
          benchmark::ClobberMemory();
        }
        // Rows times rotations a second.
        st.SetItemsProcessed(st.iterations() * rows * static_cast<std::int64_t>(c.size()));
      });
    }
}

// Keeps what the console reporter shows, for the summary row.
class capture : public benchmark::ConsoleReporter {
 public:
  capture() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> ms;
  std::map<std::string, double> counter;
  // The fastest repetition in processor time (the machine may be shared: the
  // least disturbed run is the best estimate of the cost); in wall-clock time
  // where the benchmark measures that (the threaded kernels).
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      const std::string part = name.substr(0, name.find('/'));
      const double t =
          r.run_name.time_type == "real_time" ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      if (!ms.count(part) || t < ms[part]) ms[part] = t;
      for (const auto& [k, v] : r.counters)
        if (!counter.count(k)) counter[k] = v;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// One line of numbers per molecule: name atoms n force build enonort density
// fd dsygv lapack dsygvd peak before. "Of it the call": the peak less the resident memory
// before the first call (program, libraries, the molecule's state).
int table(int argc, char** argv) {
  std::printf(
      "| molecule | atoms | n | force ms | build ms | enonort ms | density ms | fd loop ms | "
      "fd loop / force | analytic ms | analytic / force | analytic / fd loop | force / enonort | "
      "dsygv ms | enonort / dsygv | lapack ms | dsygvd ms | lapack / dsygvd | peak MiB | of it the "
      "call MiB | 12 n^2 doubles MiB |\n");
  std::printf(
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int i = 0; i < argc; ++i) {
    std::ifstream f(argv[i]);
    std::string name;
    double at, n, force, build, eno, dens, fd, an, dsy, lap, dsyd, peak, before;
    while (f >> name >> at >> n >> force >> build >> eno >> dens >> fd >> an >> dsy >> lap >>
           dsyd >> peak >> before) {
      const double bound = 12.0 * n * n * 8.0 / (1024.0 * 1024.0);
      std::printf(
          "| %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f%% | %.2f | %.1f%% | %.1f%% "
          "| "
          "%.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.1f |\n",
          name.c_str(), at, n, force, build, eno, dens, fd, 100.0 * fd / force, an,
          100.0 * an / force, 100.0 * an / fd, force / eno, dsy, eno / dsy, lap, dsyd, lap / dsyd,
          peak, peak - before, bound);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  std::string only, row;
  bool split_small = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list-molecules") {
      for (const molecule& m : molecules()) std::cout << m.name << "\n";
      return 0;
    }
    if (a == "--table") return table(argc - i - 1, argv + i + 1);
    if (a.rfind("--molecule=", 0) == 0)
      only = a.substr(11);
    else if (a.rfind("--row=", 0) == 0)
      row = a.substr(6);
    else if (a == "--split-small")
      split_small = true;
    else if (a.rfind("--threads=", 0) == 0) {
      threads = std::atoi(a.c_str() + 10);
      if (threads < 1) {
        std::cerr << "--threads needs a count of at least 1\n";
        return 2;
      }
    } else
      rest.push_back(argv[i]);
  }
  if (threads > 1) {
    pool = std::make_unique<tb::thread_pool>(threads);
    pool->set_split_small_work(split_small);
  }
  for (const molecule& m : molecules())
    if (only.empty() || m.name == only) register_all(m);
  if (only.empty()) register_kernels();
  int rc = static_cast<int>(rest.size());
  benchmark::Initialize(&rc, rest.data());
  capture rep;
  // Resident memory before any call: the program, its libraries and one
  // loaded molecule. ru_maxrss only grows, so the peak less this is the
  // calls' own.
  double before = 0;
  if (!only.empty())
    for (const molecule& m : molecules())
      if (m.name == only) {
        tb::state s;
        tbbench::load_state(s, m.xyz());
        before = peak_mib();
      }
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (!row.empty() && !only.empty()) {
    std::ofstream f(row, std::ios::app);
    auto t = [&](const char* k) { return rep.ms.count(k) ? rep.ms[k] : 0.0; };
    f << only << " " << rep.counter["atoms"] << " " << rep.counter["n"] << " " << t("force") << " "
      << t("build") << " " << t("enonort") << " " << t("density") << " " << t("fd_forces") << " "
      << t("analytic") << " " << t("dsygv") << " " << t("lapack") << " " << t("dsygvd") << " "
      << rep.counter["peak_MiB"] << " " << before << "\n";
  }
  return 0;
}
