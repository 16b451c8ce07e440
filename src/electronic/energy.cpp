#include "electronic/energy.hpp"

#include <algorithm>

#include "forces/repulsion.hpp"
#include "linalg/density.hpp"
#include "linalg/enonort.hpp"

namespace tb {

force_arrays::force_arrays(int n) {
  // The difference quotients live only in the rows and columns of the displaced
  // atom: one column strip per orbital (at most 4) and direction (3).
  dhmat.allocate("dhmat", n, 12);
  dsmat.allocate("dsmat", n, 12);
  eig_vec.allocate("eig_vec", n, n);
  eig_val.allocate("eig_val", n);
  dens.allocate("dens", n, n);
  edens.allocate("edens", n, n);
  hmat.allocate("hmat", n, n);
  hmat0.allocate("hmat0", n, n);
  smat.allocate("smat", n, n);
  smat0.allocate("smat0", n, n);
}

void force_arrays::release() {
  smat0.release_if_allocated(), smat.release_if_allocated();
  hmat0.release_if_allocated(), hmat.release_if_allocated();
  edens.release_if_allocated(), dens.release_if_allocated();
  eig_val.release_if_allocated(), eig_vec.release_if_allocated();
  dsmat.release_if_allocated(), dhmat.release_if_allocated();
}

double reference_energy(const state& s) {
  return static_cast<double>(s.h_count) * s.h(1, 1) +
         static_cast<double>(s.c_count) * (2 * s.h(2, 1) + 2 * s.h(2, 2)) +
         static_cast<double>(s.n_count) * (2 * s.h(3, 1) + 3 * s.h(3, 2)) +
         static_cast<double>(s.o_count) * (2 * s.h(4, 1) + 4 * s.h(4, 2));
}

void evaluate_energy(state& s, console& con, force_arrays& w, double& E) {
  const int n = s.wfunc_count;
  if (n >= 1) {
    std::copy(w.smat.data(), w.smat.data() + w.smat.count(), w.smat0.data());
    std::copy(w.hmat.data(), w.hmat.data() + w.hmat.count(), w.hmat0.data());
  }
  enonort(s, con, w.eig_val, w.hmat, w.smat, w.eig_vec);
  double e_rep = 0.0;
  ener_rep(s, con, e_rep);
  E = e_rep;
  // Two electrons per orbital from the lowest up; an odd last one alone.
  for (int m = s.el_count, k = 1; m >= 1; m -= m >= 2 ? 2 : 1, ++k)
    E = E + (m >= 2 ? 2.0 : 1.0) * w.eig_val(k);
  if (n >= 1) fill_density(n, s.el_count, w.eig_val, w.eig_vec, w.dens, w.edens);
  E = E - static_cast<double>(s.h_count) * s.h(1, 1);
  E = E - static_cast<double>(s.c_count) * (2 * s.h(2, 1) + 2 * s.h(2, 2));
  E = E - static_cast<double>(s.n_count) * (2 * s.h(3, 1) + 3 * s.h(3, 2));
  E = E - static_cast<double>(s.o_count) * (2 * s.h(4, 1) + 4 * s.h(4, 2));
}

}  // namespace tb
