/*
 * Sets up, fills, copies and frees the arrays and counts of a molecule. A state goes through
 * allocate_state, then set_molecule, which ends by calling set_coordinates; later geometries of
 * the same atoms need only set_coordinates. Evaluation elsewhere works on a second state made by
 * copy_for_evaluation, with arrays of its own. Array elements are numbered from 1, while the spans
 * handed in start at 0.
 */
#include "core/state.hpp"

#include "tbrelax/errors.hpp"

namespace tb {

void allocate_state(common_var& s, std::int32_t n, bool hessian_arrays) {
  // The product is formed in 64 bits so that the test sees the true size: n = 715827882 gives
  // 2147483646 and passes, one atom more gives 2147483649 and is refused before anything is
  // allocated.
  const std::int64_t n3 = 3 * static_cast<std::int64_t>(n);
  if (n3 > INT32_MAX)
    throw memory_error("the size of array amass (3 x " + std::to_string(n) +
                       " elements) does not fit a 32-bit index");
  const auto m = static_cast<std::int32_t>(n3);
  s.x.allocate("x", n), s.y.allocate("y", n), s.z.allocate("z", n);
  s.x0.allocate("x0", n), s.y0.allocate("y0", n), s.z0.allocate("z0", n);
  s.fx.allocate("fx", n), s.fy.allocate("fy", n), s.fz.allocate("fz", n);
  s.fx0.allocate("fx0", n), s.fy0.allocate("fy0", n), s.fz0.allocate("fz0", n);
  s.felx.allocate("felx", n), s.fely.allocate("fely", n), s.felz.allocate("felz", n);
  s.frepx.allocate("frepx", n), s.frepy.allocate("frepy", n), s.frepz.allocate("frepz", n);
  s.amass.allocate("amass", m);
  s.nat3 = m;
  // The Hessian matrices are left untouched: pages cost memory only once written.
  if (hessian_arrays) {
    s.hess.allocate("hess", m, m);
    s.hesel.allocate("hesel", m, m), s.hesrep.allocate("hesrep", m, m);
  }
  s.ddd.allocate("ddd", m), s.e1.allocate("e1", m), s.delta3.allocate("delta3", m);
  s.at_type.allocate("at_type", n);
}

void copy_for_evaluation(const state& from, state& to) {
  // Each cast picks out one base of state, so these two assignments copy the tables and the
  // control values but leave the common_var part, with its arrays, to the lines below.
  static_cast<param&>(to) = from;
  static_cast<drive&>(to) = from;
  to.at_count = from.at_count;
  to.h_count = from.h_count, to.c_count = from.c_count, to.n_count = from.n_count;
  to.o_count = from.o_count;
  to.wfunc_count = from.wfunc_count, to.el_count = from.el_count, to.nat3 = from.nat3;
  to.unpaired = from.unpaired;
  to.sssss = from.sssss;
  to.perx = from.perx, to.pery = from.pery, to.perz = from.perz, to.indper = from.indper;
  to.na1 = from.na1, to.na2 = from.na2, to.na3 = from.na3, to.na4 = from.na4;
  to.na5 = from.na5, to.na6 = from.na6, to.na7 = from.na7, to.na8 = from.na8;
  to.ff12 = from.ff12, to.ff34 = from.ff34, to.ff56 = from.ff56, to.ff78 = from.ff78;
  const int n = from.at_count;
  // Releasing first lets the same target be used again, also for another number of atoms. It also
  // means that from and to must be different states. The force arrays get their size here but no
  // values from the source.
  for (rvec* v : {&to.x, &to.y, &to.z, &to.fx, &to.fy, &to.fz, &to.felx, &to.fely, &to.felz,
                  &to.frepx, &to.frepy, &to.frepz})
    v->release_if_allocated(), v->allocate("evaluation copy", n);
  to.at_type.release_if_allocated(), to.at_type.allocate("at_type", n);
  for (int i = 1; i <= n; ++i) {
    to.at_type(i) = from.at_type(i);
    to.x(i) = from.x(i), to.y(i) = from.y(i), to.z(i) = from.z(i);
  }
}

void set_default_cell(common_var& s) {
  s.perx(1) = 25.05758, s.perx(2) = 0, s.perx(3) = 0;
  s.pery(1) = 0, s.pery(2) = 39.0609, s.pery(3) = 0;
  s.perz(1) = 0, s.perz(2) = 0, s.perz(3) = 1000000;
}

void set_molecule(common_var& s, std::span<const std::int32_t> codes, std::span<const double> xyz) {
  const auto n = static_cast<std::int32_t>(codes.size());
  // Both lengths are compared before the first write, so a mismatch leaves the state as it was.
  if (s.at_type.size() != n || xyz.size() != 3 * codes.size())
    throw internal_error("set_molecule: " + std::to_string(codes.size()) + " atoms, " +
                         std::to_string(xyz.size()) + " coordinates, arrays for " +
                         std::to_string(s.at_type.size()));
  s.at_count = n;
  // The loop below adds to these counts, so they start from zero each time a molecule is set.
  s.h_count = s.c_count = s.n_count = s.o_count = 0;
  s.wfunc_count = 0, s.el_count = 0, s.unpaired = fewest_unpaired;
  std::int32_t* counts[4] = {&s.h_count, &s.c_count, &s.n_count, &s.o_count};
  for (std::int32_t i = 1; i <= n; ++i) {
    const element_info& e = element_of(codes[static_cast<std::size_t>(i - 1)]);
    s.at_type(i) = e.code;
    // The element codes 1 to 4 must stand for H, C, N and O in the order of the counts array; a
    // new element needs an entry there too.
    ++*counts[e.code - 1];
    // The mass is stored once per coordinate: atom 2 fills elements 4, 5 and 6.
    s.amass(3 * i - 2) = e.mass, s.amass(3 * i - 1) = e.mass, s.amass(3 * i) = e.mass;
    s.wfunc_count += e.orbitals;
    s.el_count += e.valence();
  }
  set_coordinates(s, xyz);
}

// Relies on at_count being set and on xyz holding 3 x at_count values. Atom 2 is read from xyz[3]
// to xyz[5].
void set_coordinates(common_var& s, std::span<const double> xyz) {
  for (std::int32_t i = 1; i <= s.at_count; ++i) {
    const std::size_t k = 3 * static_cast<std::size_t>(i - 1);
    s.x(i) = xyz[k], s.y(i) = xyz[k + 1], s.z(i) = xyz[k + 2];
  }
}

// Matches allocate_state with the Hessian arrays; a state from copy_for_evaluation has no x0,
// amass or hess to release.
void free_state(common_var& s) {
  s.x.release("x"), s.y.release("y"), s.z.release("z");
  s.fx.release("fx"), s.fy.release("fy"), s.fz.release("fz");
  s.fx0.release("fx0"), s.fy0.release("fy0"), s.fz0.release("fz0");
  s.at_type.release("at_type"), s.hess.release("hess"), s.amass.release("amass");
  s.ddd.release("ddd"), s.e1.release("e1");
  s.x0.release("x0"), s.y0.release("y0"), s.z0.release("z0"), s.delta3.release("delta3");
  s.felx.release("felx"), s.fely.release("fely"), s.felz.release("felz");
  s.frepx.release("frepx"), s.frepy.release("frepy"), s.frepz.release("frepz");
  s.hesel.release("hesel"), s.hesrep.release("hesrep");
}

}  // namespace tb
