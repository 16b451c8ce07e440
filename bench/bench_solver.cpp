// The library's force call (analytic forces, the LAPACK solver) at the
// dense-solver limit beside a bare dsygvd on the same S and H, in one run:
// the call on 1 and K pool threads (OpenBLAS on one thread inside it), and
// dsygvd on 1 and K OpenBLAS threads. The rounds alternate the four so that
// the machine's drift touches all of them; medians are printed.
//
//   tbbench_solver [--threads=7] [--rounds=3] [NAME ...]
//   tbbench_solver --reduction [--threads=7] [--rounds=3] N ...
//                                    the tridiagonal reduction alone
//   tbbench_solver --tridiagonal [--threads=7] [--rounds=3] N|NAME ...
//                                    the tridiagonal eigenproblem alone: dstedc
//                                    on one thread, the divide and conquer on
//                                    the pool on one and K threads, of T from
//                                    a random symmetric matrix of order N or
//                                    from the molecule NAME's standard form
//   tbbench_solver --memory [--threads=7] NAME
//                                    one force call on K threads; the peak
//                                    resident memory, and above the resident
//                                    memory before it in doubles per n^2
//
// NAME: alkane-M (C_M H_2M+2, n = 6M + 2), flake-K (C_6K^2 H_6K, n = 24K^2 +
// 6K) or diamond-R (the diamond lattice's carbons within R Angstrom of an
// atom, dangling bonds ended by hydrogen). Without names, the table: n near
// 400 and 800, then each family near n = 1000, 2000 and 4000.
#include <time.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/params.hpp"
#include "electronic/blocks.hpp"
#include "forces/force.hpp"
#include "io/input.hpp"
#include "linalg/lapack.hpp"
#ifndef TB_BENCH_TODAY
#include "linalg/blas.hpp"
#include "linalg/divide_conquer.hpp"
#include "linalg/tiled.hpp"
#include "linalg/tridiagonal.hpp"
#endif
#include "load_state.hpp"
#include "molecules.hpp"

extern "C" {
void dsygvd_(const int* itype, const char* jobz, const char* uplo, const int* n, double* a,
             const int* lda, double* b, const int* ldb, double* w, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
void openblas_set_num_threads(int);
}

namespace {

// Carbons of the diamond lattice (3.567 Angstrom) within r of the origin
// atom, those with fewer than two carbon neighbours dropped, each missing
// bond of the four ended by a hydrogen 1.09 Angstrom along it.
std::vector<tbbench::atom> diamond(double r) {
  const double a = 3.567, bond = std::sqrt(3.0) * a / 4.0;
  struct site {
    double x, y, z;
    bool second;  // the sublattice, which fixes the four bond directions
  };
  const double basis[4][3] = {{0, 0, 0}, {0, .5, .5}, {.5, 0, .5}, {.5, .5, 0}};
  std::vector<site> c;
  const int m = static_cast<int>(std::ceil(r / a)) + 1;
  for (int i = -m; i <= m; ++i)
    for (int j = -m; j <= m; ++j)
      for (int k = -m; k <= m; ++k)
        for (const auto& b : basis)
          for (int sub = 0; sub < 2; ++sub) {
            const double x = a * (i + b[0] + .25 * sub), y = a * (j + b[1] + .25 * sub),
                         z = a * (k + b[2] + .25 * sub);
            if (x * x + y * y + z * z <= r * r) c.push_back({x, y, z, sub == 1});
          }
  const double dirs[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  auto has = [](const std::vector<site>& v, double x, double y, double z) {
    for (const site& o : v)
      if (std::hypot(o.x - x, o.y - y, o.z - z) < 0.1) return true;
    return false;
  };
  auto bonded = [&](const std::vector<site>& v, const site& p) {
    int k = 0;
    const double s = p.second ? -1.0 : 1.0;
    for (const auto& d : dirs)
      k += has(v, p.x + s * d[0] * a / 4, p.y + s * d[1] * a / 4, p.z + s * d[2] * a / 4);
    return k;
  };
  std::vector<site> kept;
  for (const site& p : c)
    if (bonded(c, p) >= 2) kept.push_back(p);
  std::vector<tbbench::atom> atoms;
  for (const site& p : kept) atoms.push_back({'C', p.x, p.y, p.z});
  const double h = 1.09 / bond;
  for (const site& p : kept) {
    const double s = p.second ? -1.0 : 1.0;
    for (const auto& d : dirs) {
      const double dx = s * d[0] * a / 4, dy = s * d[1] * a / 4, dz = s * d[2] * a / 4;
      if (!has(kept, p.x + dx, p.y + dy, p.z + dz))
        atoms.push_back({'H', p.x + dx * h, p.y + dy * h, p.z + dz * h});
    }
  }
  return atoms;
}

std::string xyz_of(const std::string& name) {
  const auto dash = name.find('-');
  if (dash == std::string::npos) throw std::runtime_error("no molecule " + name);
  const std::string kind = name.substr(0, dash);
  const double size = std::stod(name.substr(dash + 1));
  if (kind == "alkane") return tbbench::to_xyz(tbbench::alkane(static_cast<int>(size)), name);
  if (kind == "flake") return tbbench::to_xyz(tbbench::flake(static_cast<int>(size)), name);
  if (kind == "diamond") return tbbench::to_xyz(diamond(size), name);
  throw std::runtime_error("no molecule " + name);
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

struct bench {
  tb::state s;
  std::ostringstream out;
  std::istringstream in{std::string(1000, '\n')};
  tb::console con{out, in};
  tb::force_workspace ws;
  std::vector<double> h, sm;
  int n = 0;

  explicit bench(const std::string& name) {
    tbbench::load_state(s, xyz_of(name));
    n = s.wfunc_count;
#ifdef TB_BENCH_TODAY
    ws.lapack_solve = tb::enonort_lapack;
#else
    ws.lapack_solve = tb::lapack_density;
#endif
  }
  double call(tb::thread_pool* pool) {
    double E = 0;
    const double t0 = now();
    tb::force(s, con, E, ws, {tb::force_method::analytic, tb::eigen_solver::lapack}, pool);
    return now() - t0;
  }
  void matrices() {
    tb::rmat S, H;
    S.allocate("S", n, n), H.allocate("H", n, n);
    tb::build_s(s, S);
    tb::build_h(s, H, S);
    sm.assign(S.data(), S.data() + S.count());
    h.assign(H.data(), H.data() + H.count());
  }
  double dsygvd(int threads) {
    const int itype = 1;
    std::vector<double> a(h), b(sm), w(n);
    int lwork = -1, liwork = -1, info = 0, iq = 0;
    double q = 0;
    dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), &q, &lwork, &iq, &liwork,
            &info, 1, 1);
    lwork = static_cast<int>(q), liwork = iq;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    openblas_set_num_threads(threads);
    const double t0 = now();
    dsygvd_(&itype, "V", "L", &n, a.data(), &n, b.data(), &n, w.data(), work.data(), &lwork,
            iwork.data(), &liwork, &info, 1, 1);
    const double t = now() - t0;
    openblas_set_num_threads(1);
    if (info != 0) throw std::runtime_error("dsygvd failed");
    return t;
  }
};

}  // namespace

int run(int argc, char** argv) {
  int threads = 7, rounds = 3;
  bool memory = false, reduction = false, tridiagonal = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0)
      threads = std::max(1, std::atoi(a.c_str() + 10));
    else if (a.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a == "--memory")
      memory = true;
    else if (a == "--reduction")
      reduction = true;
    else if (a == "--tridiagonal")
      tridiagonal = true;
    else if (a.rfind("--", 0) == 0)
      throw std::invalid_argument("unknown option " + a);
    else
      names.push_back(a);
  }
  openblas_set_num_threads(1);
#ifndef TB_BENCH_TODAY
  if (reduction) {
    // The tridiagonal reduction alone: dsytrd on one thread, the pool's on
    // one and K threads, random symmetric matrices of the orders named.
    tb::thread_pool pool(threads);
    for (const std::string& name : names) {
      const int n = std::atoi(name.c_str());
      std::vector<double> a0(static_cast<std::size_t>(n) * n);
      for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i)
          a0[i + static_cast<std::size_t>(j) * n] = a0[j + static_cast<std::size_t>(i) * n] =
              std::sin(1.0 + i * 0.37 + j * 1.13);
      std::vector<double> a, d(n), e(n), tau(n), work(static_cast<std::size_t>(64) * n);
      std::vector<double> t_lapack, t_one, t_k;
      for (int r = 0; r < rounds; ++r) {
        a = a0;
        int lwork = static_cast<int>(work.size()), info = 0;
        double t0 = now();
        dsytrd_("L", &n, a.data(), &n, d.data(), e.data(), tau.data(), work.data(), &lwork, &info,
                1);
        t_lapack.push_back(now() - t0);
        a = a0;
        t0 = now();
        tb::reduce_to_tridiagonal(n, a.data(), n, d.data(), e.data(), tau.data(), nullptr);
        t_one.push_back(now() - t0);
        a = a0;
        t0 = now();
        tb::reduce_to_tridiagonal(n, a.data(), n, d.data(), e.data(), tau.data(), &pool);
        t_k.push_back(now() - t0);
      }
      std::printf("n %5d  dsytrd %8.4f  own 1 %8.4f  own K %8.4f s\n", n, median(t_lapack),
                  median(t_one), median(t_k));
    }
    return 0;
  }
  if (tridiagonal) {
    tb::thread_pool pool(threads);
    for (const std::string& name : names) {
      const bool molecule = name.find('-') != std::string::npos;
      int n = molecule ? 0 : std::atoi(name.c_str());
      std::vector<double> a;
      if (molecule) {
        // The standard form L^-1 H L^-T of the molecule's H and S.
        bench b(name);
        b.matrices();
        n = b.n;
        a.resize(static_cast<std::size_t>(n) * n);
        tb::tiled_cholesky(n, b.sm.data(), n, nullptr);
        tb::tiled_standard_form(n, b.sm.data(), n, b.h.data(), n, a.data(), n, nullptr);
      } else {
        a.resize(static_cast<std::size_t>(n) * n);
        for (int j = 0; j < n; ++j)
          for (int i = j; i < n; ++i)
            a[i + static_cast<std::size_t>(j) * n] = std::sin(1.0 + i * 0.37 + j * 1.13);
      }
      std::vector<double> d0(n), e0(n), tau(n), work(tb::tridiagonal_work(n));
      int lwork = static_cast<int>(work.size()), info = 0;
      dsytrd_("L", &n, a.data(), &n, d0.data(), e0.data(), tau.data(), work.data(), &lwork, &info,
              1);
      std::vector<double> d, e, z(static_cast<std::size_t>(n) * n);
      std::vector<int> iwork(static_cast<std::size_t>(tb::tridiagonal_ints(n)));
      int liwork = static_cast<int>(iwork.size());
      std::vector<double> t_lapack, t_one, t_k;
      for (int r = 0; r < rounds; ++r) {
        d = d0, e = e0;
        double t0 = now();
        dstedc_("I", &n, d.data(), e.data(), z.data(), &n, work.data(), &lwork, iwork.data(),
                &liwork, &info, 1);
        t_lapack.push_back(now() - t0);
        if (info != 0) throw std::runtime_error("dstedc failed");
        d = d0, e = e0;
        t0 = now();
        tb::tridiagonal_eigen(n, d.data(), e.data(), z.data(), n, work.data(), work.size(),
                              iwork.data(), iwork.size(), nullptr);
        t_one.push_back(now() - t0);
        d = d0, e = e0;
        t0 = now();
        tb::tridiagonal_eigen(n, d.data(), e.data(), z.data(), n, work.data(), work.size(),
                              iwork.data(), iwork.size(), &pool);
        t_k.push_back(now() - t0);
      }
      const double l = median(t_lapack), o = median(t_one), k = median(t_k);
      std::printf(
          "%-12s n %5d  dstedc %8.4f  own 1 %8.4f  own K %8.4f s  dstedc/own 1 %5.2f  "
          "dstedc/own K %5.2f\n",
          name.c_str(), n, l, o, k, l / o, l / k);
      std::fflush(stdout);
    }
    return 0;
  }
#endif
  if (memory) {
    tb::thread_pool pool(threads);
    for (const std::string& name : names) {
      bench b(name);
      const long before = status_kib("VmRSS:");
      b.call(&pool);
      const long peak = status_kib("VmHWM:");
      std::printf("%-12s n %5d  peak %8.1f MiB  before %6.1f MiB  per n^2 %.2f doubles\n",
                  name.c_str(), b.n, peak / 1024.0, before / 1024.0,
                  (peak - before) * 1024.0 / (8.0 * b.n * b.n));
    }
    return 0;
  }
  if (names.empty())
    names = {"alkane-66",  "flake-4", "alkane-133",   "alkane-166", "flake-6",  "diamond-6.7",
             "alkane-333", "flake-9", "diamond-8.45", "alkane-666", "flake-13", "diamond-10.6"};
  tb::thread_pool pool(threads);
  std::printf("%-12s %5s | %9s %9s | %9s %9s | %7s %7s\n", "molecule", "n", "call 1", "dsygvd 1",
              "call K", "dsygvd K", "ratio 1", "ratio K");
  for (const std::string& name : names) {
    bench b(name);
    b.matrices();
    b.call(&pool);  // the arrays, once
    std::vector<double> c1, d1, ck, dk;
    for (int r = 0; r < rounds; ++r) {
      c1.push_back(b.call(nullptr));
      d1.push_back(b.dsygvd(1));
      ck.push_back(b.call(&pool));
      dk.push_back(b.dsygvd(threads));
    }
    const double a = median(c1), d = median(d1), k = median(ck), e = median(dk);
    std::printf("%-12s %5d | %9.3f %9.3f | %9.3f %9.3f | %7.3f %7.3f\n", name.c_str(), b.n, a, d, k,
                e, a / d, k / e);
    std::fflush(stdout);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "tbbench_solver: %s\nusage: tbbench_solver [--threads=K] [--rounds=R] [--memory] "
                 "MOLECULE... (alkane-M, flake-K, diamond-R)\n       tbbench_solver --reduction "
                 "[--threads=K] [--rounds=R] ORDER...\n       tbbench_solver --tridiagonal "
                 "[--threads=K] [--rounds=R] ORDER|MOLECULE...\n",
                 e.what());
    return 2;
  }
}
