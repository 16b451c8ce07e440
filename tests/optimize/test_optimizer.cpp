// The optimizer: molecules of every shape reach a minimum at least as low as
// ASE's LBFGS reaches from the same start, in fewer force calls; a start near
// a saddle goes down; steps that raise the energy are undone; fixed atoms keep
// their bits; the path is the same bits on 1 and 8 threads; bad options and
// failing evaluations are reported, not hidden.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/elements.hpp"
#include "optimize/minimize.hpp"
#include "optimize/model_hessian.hpp"
#include "support/support.hpp"
#include "tbrelax/optimizer.hpp"

namespace {

tb::molecule load(const std::string& path) { return tb::read_xyz(path).mol; }

std::string start_file(const std::string& name) {
  return tbtest::data_path("optimize/" + name + ".xyz");
}

tb::calculator make_calculator(int threads = 2) {
  tb::options o;
  o.threads = threads;
  return tb::calculator(o);
}

// ASE's LBFGS from the same starts: LBFGS(atoms, logfile=None).run(fmax=0.005)
// with tbrelax.ase.TBRelax (the library's default method), as printed by
// `PYTHONPATH=build/python /usr/bin/python3 tests/data/optimize/make_starts.py --lbfgs`.
struct lbfgs_run {
  const char* name;
  std::string path;
  int calls;
  double energy;  // eV
};

const std::vector<lbfgs_run>& lbfgs_runs() {
  static const std::vector<lbfgs_run> runs = {
      {"CO2, bent", start_file("co2_bent"), 9, -15.392759832},
      {"HCN, bent", start_file("hcn_bent"), 10, -13.076033966},
      {"formaldehyde", tbtest::data_path("molecules/formaldehyde.xyz"), 8, -16.683704965},
      {"benzene", std::string(TB_EXAMPLES_DIR) + "/benzene.xyz", 5, -57.853732155},
      {"water dimer", start_file("water_dimer"), 94, -17.494981628},
      {"cyclohexane", start_file("cyclohexane"), 59, -73.193004122},
      {"C33H68, 101 atoms", start_file("c33h68"), 72, -405.468384585},
  };
  return runs;
}

TEST(Optimizer, ReachesAsLowAsLbfgsInFewerForceCalls) {
  tb::calculator calc = make_calculator();
  for (const lbfgs_run& run : lbfgs_runs()) {
    const tb::molecule m = load(run.path);
    const tb::relax_result r = tb::relax(calc, m, {});
    EXPECT_TRUE(r.converged) << run.name << ": " << r.message;
    EXPECT_EQ(r.reason, tb::relax_stop::converged) << run.name;
    EXPECT_LT(r.max_force, 0.005) << run.name;
    EXPECT_LE(r.energy, run.energy + 1e-6 * static_cast<double>(m.size())) << run.name;
    EXPECT_LE(r.force_calls, run.calls) << run.name;
    EXPECT_EQ(r.force_calls, 1 + r.steps + r.rejected_steps) << run.name;
    // The result is what the calculator says of the geometry returned.
    const tb::result check = calc.evaluate(r.mol);
    EXPECT_EQ(check.energy, r.energy) << run.name;
    EXPECT_EQ(check.forces, r.forces) << run.name;
  }
}

// Ethane turned 4 degrees from eclipsed (a saddle of the torsion, 0.064 eV
// above staggered) ends staggered, at LBFGS's energy.
TEST(Optimizer, LeavesTheSaddleNearEclipsedEthane) {
  tb::calculator calc = make_calculator();
  const tb::relax_result r = tb::relax(calc, load(start_file("ethane_near_eclipsed")));
  ASSERT_TRUE(r.converged) << r.message;
  EXPECT_LE(r.energy, -29.271998751 + 8e-6);
  const auto p = r.mol.positions();
  // H of the first carbon, the carbons, H of the second.
  const double twist =
      tb::opt::torsion_angle(p.data() + 6, p.data(), p.data() + 3, p.data() + 15) * 180 / M_PI;
  EXPECT_NEAR(std::fabs(std::remainder(twist, 120.0)), 60.0, 1.0) << twist;
}

TEST(Optimizer, ConvergedStartTakesOneForceCall) {
  tb::calculator calc = make_calculator();
  const tb::relax_result first = tb::relax(calc, load(start_file("water_dimer")));
  ASSERT_TRUE(first.converged);
  int seen = 0;
  const tb::relax_result again = tb::relax(calc, first.mol, {}, [&](const tb::relax_step& s) {
    ++seen;
    EXPECT_EQ(s.step, 0);
    return tb::relax_action::go_on;
  });
  EXPECT_TRUE(again.converged);
  EXPECT_EQ(again.force_calls, 1);
  EXPECT_EQ(again.steps, 0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(std::vector<double>(again.mol.positions().begin(), again.mol.positions().end()),
            std::vector<double>(first.mol.positions().begin(), first.mol.positions().end()));
}

TEST(Optimizer, FixedAtomsKeepTheirBits) {
  tb::calculator calc = make_calculator();
  const tb::molecule m = load(tbtest::data_path("molecules/glycine.xyz"));
  tb::relax_options o;
  o.fixed_atoms = {0, 3, 7};
  const tb::relax_result r = tb::relax(calc, m, o);
  ASSERT_TRUE(r.converged) << r.message;
  double moved = 0;
  for (std::size_t a = 0; a < m.size(); ++a) {
    const bool fixed = a == 0 || a == 3 || a == 7;
    for (int c = 0; c < 3; ++c) {
      const double before = m.positions()[3 * a + c], after = r.mol.positions()[3 * a + c];
      if (fixed)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(before), std::bit_cast<std::uint64_t>(after));
      else
        moved = std::fmax(moved, std::fabs(after - before));
    }
  }
  EXPECT_GT(moved, 0.01);
  // The test counts the moving atoms only: the fixed ones may still be pushed.
  double largest_moving = 0;
  for (std::size_t a = 0; a < m.size(); ++a)
    if (a != 0 && a != 3 && a != 7)
      largest_moving = std::fmax(
          largest_moving, std::hypot(r.forces[3 * a], r.forces[3 * a + 1], r.forces[3 * a + 2]));
  EXPECT_DOUBLE_EQ(largest_moving, r.max_force);
}

// Every force call of the run, as the callback saw it.
struct path_point {
  int step, calls;
  bool accepted;
  double energy;
  std::vector<double> positions, forces;
  bool operator==(const path_point&) const = default;
};

TEST(Optimizer, SamePathBitForBitOnOneAndEightThreads) {
  const tb::molecule m = load(start_file("cyclohexane"));
  std::vector<path_point> paths[2];
  std::vector<double> ends[2];
  const int threads[2] = {1, 8};
  for (int k = 0; k < 2; ++k) {
    tb::calculator calc = make_calculator(threads[k]);
    const tb::relax_result r = tb::relax(calc, m, {}, [&](const tb::relax_step& s) {
      paths[k].push_back({s.step, s.force_calls, s.accepted, s.energy,
                          std::vector<double>(s.positions.begin(), s.positions.end()),
                          std::vector<double>(s.forces.begin(), s.forces.end())});
      return tb::relax_action::go_on;
    });
    ASSERT_TRUE(r.converged);
    ends[k].assign(r.mol.positions().begin(), r.mol.positions().end());
    ends[k].push_back(r.energy);
  }
  ASSERT_GT(paths[0].size(), 5u);
  EXPECT_TRUE(paths[0] == paths[1]);
  EXPECT_EQ(ends[0], ends[1]);
}

TEST(Optimizer, CallbackStopsAndStepLimitEndsTheRun) {
  tb::calculator calc = make_calculator();
  const tb::molecule m = load(start_file("cyclohexane"));
  std::vector<double> at_three;
  const tb::relax_result stopped = tb::relax(calc, m, {}, [&](const tb::relax_step& s) {
    if (!s.accepted || s.step < 3) return tb::relax_action::go_on;
    at_three.assign(s.positions.begin(), s.positions.end());
    return tb::relax_action::stop;
  });
  EXPECT_FALSE(stopped.converged);
  EXPECT_EQ(stopped.reason, tb::relax_stop::callback);
  EXPECT_EQ(stopped.steps, 3);
  EXPECT_EQ(std::vector<double>(stopped.mol.positions().begin(), stopped.mol.positions().end()),
            at_three);

  tb::relax_options o;
  o.max_steps = 2;
  const tb::relax_result limited = tb::relax(calc, m, o);
  EXPECT_FALSE(limited.converged);
  EXPECT_EQ(limited.reason, tb::relax_stop::step_limit);
  EXPECT_EQ(limited.steps, 2);
  EXPECT_NE(limited.message.find("not converged"), std::string::npos) << limited.message;
}

// With the energy-change and step tests on, the run goes on past the force
// test until the last step also passes them.
TEST(Optimizer, AllConvergenceTestsHoldAtTheEnd) {
  tb::calculator calc = make_calculator();
  tb::relax_options o;
  o.energy_change = 1e-8;
  o.max_step_length = 1e-4;
  double last_change = 0, last_length = 0, previous = 0;
  const tb::relax_result r =
      tb::relax(calc, load(start_file("co2_bent")), o, [&](const tb::relax_step& s) {
        if (s.accepted) {
          last_change = s.energy - previous, previous = s.energy, last_length = s.step_length;
        }
        return tb::relax_action::go_on;
      });
  ASSERT_TRUE(r.converged) << r.message;
  EXPECT_LT(std::fabs(last_change), 1e-8);
  EXPECT_LT(last_length, 1e-4);
  EXPECT_LT(r.max_force, 0.005);
  EXPECT_NE(r.message.find("energy change"), std::string::npos) << r.message;
}

TEST(Optimizer, BadOptionsAreRefusedBeforeAnyEvaluation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct bad {
    const char* option;  // named in the message
    tb::relax_options o;
  };
  std::vector<bad> table;
  const auto with = [&](const char* name, auto change) {
    tb::relax_options o;
    change(o);
    table.push_back({name, o});
  };
  for (const double v : {0.0, -1.0, nan, inf}) with("fmax", [&](auto& o) { o.fmax = v; });
  for (const double v : {-1.0, nan, inf}) {
    with("energy_change", [&](auto& o) { o.energy_change = v; });
    with("max_step_length", [&](auto& o) { o.max_step_length = v; });
  }
  for (const double v : {0.0, -0.1, nan, inf})
    with("trust_radius", [&](auto& o) { o.trust_radius = v; });
  with("max_trust_radius", [](auto& o) { o.max_trust_radius = 0.1; });
  with("max_steps", [](auto& o) { o.max_steps = 0; });
  with("fixed atom 10", [](auto& o) { o.fixed_atoms = {1, 10}; });
  tb::calculator calc = make_calculator();
  const tb::molecule m = load(tbtest::data_path("molecules/glycine.xyz"));  // 10 atoms
  for (const bad& b : table) {
    int calls = 0;
    try {
      tb::relax(calc, m, b.o, [&](const tb::relax_step&) {
        ++calls;
        return tb::relax_action::go_on;
      });
      ADD_FAILURE() << b.option << ": accepted";
    } catch (const tb::input_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.option), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls, 0) << b.option;
  }
}

// Surfaces made for the purpose, through the optimizer's own interface: an
// H atom held by a stiff spring (200 eV/A^2) that the model knows nothing
// of, beside a fixed partner 3 A away. The model's first step overshoots far
// up the other side.
struct spring {
  double k = 200;
  double nan_beyond = INFINITY;  // the energy is NaN this far from the centre
  int throw_at_call = 0;         // throws not_finite_error at this call
  int calls = 0;
  void operator()(std::span<const double> x, double& e, std::span<double> f) {
    if (++calls == throw_at_call) throw tb::not_finite_error("the test's surface gave up");
    const double c[3] = {3, 0, 0};
    double r2 = 0;
    for (int k3 = 0; k3 < 3; ++k3) r2 += (x[3 + k3] - c[k3]) * (x[3 + k3] - c[k3]);
    e = 0.5 * k * r2;
    if (std::sqrt(r2) > nan_beyond) e = NAN;
    for (int k3 = 0; k3 < 3; ++k3) f[k3] = 0, f[3 + k3] = -k * (x[3 + k3] - c[k3]);
  }
};

TEST(Optimizer, StepsThatRaiseTheEnergyAreUndone) {
  const std::vector<std::int32_t> codes = {tb::el_h, tb::el_h};
  const std::vector<double> start = {0, 0, 0, 3, 0.02, 0};
  struct surface {
    const char* what;
    double nan_beyond;
  };
  for (const surface& s : {surface{"a rise", INFINITY}, surface{"NaN far out", 0.1}}) {
    tb::relax_options o;
    o.fixed_atoms = {0};
    spring e;
    e.nan_beyond = s.nan_beyond;
    double last = INFINITY;
    int rises_seen = 0;
    const auto watch = [&](const tb::relax_step& st) {
      if (st.accepted) {
        EXPECT_LE(st.energy, last) << s.what << " step " << st.step;
        last = st.energy;
      } else {
        ++rises_seen;
        EXPECT_FALSE(st.energy <= last) << s.what;  // higher, or NaN
      }
      return tb::relax_action::go_on;
    };
    const tb::opt::outcome out = tb::opt::minimize(codes, start, o, std::ref(e), watch);
    EXPECT_EQ(out.reason, tb::relax_stop::converged) << s.what << ": " << out.message;
    EXPECT_GE(out.rejected_steps, 1) << s.what;
    EXPECT_EQ(out.rejected_steps, rises_seen) << s.what;
    EXPECT_EQ(out.force_calls, e.calls) << s.what;
    EXPECT_EQ(out.positions[0], 0.0);
    EXPECT_EQ(out.warnings.empty(), std::isinf(s.nan_beyond)) << s.what;
  }
}

TEST(Optimizer, AFailingEvaluationEndsTheRunAtTheLastGoodGeometry) {
  const std::vector<std::int32_t> codes = {tb::el_h, tb::el_h};
  const std::vector<double> start = {0, 0, 0, 3, 0.02, 0};
  tb::relax_options o;
  o.fixed_atoms = {0};
  o.trust_radius = 0.001;  // small steps: the first ones are accepted
  spring e;
  e.throw_at_call = 4;
  std::vector<double> last_good;
  const tb::opt::outcome out =
      tb::opt::minimize(codes, start, o, std::ref(e), [&](const tb::relax_step& st) {
        if (st.accepted) last_good.assign(st.positions.begin(), st.positions.end());
        return tb::relax_action::go_on;
      });
  EXPECT_EQ(out.reason, tb::relax_stop::evaluation_failed);
  EXPECT_NE(out.message.find("the test's surface gave up"), std::string::npos) << out.message;
  EXPECT_EQ(out.positions, last_good);
  EXPECT_EQ(out.force_calls, 4);
  // At the start there is nothing to fall back on: the error goes to the caller.
  spring at_once;
  at_once.throw_at_call = 1;
  EXPECT_THROW(tb::opt::minimize(codes, start, o, std::ref(at_once)), tb::not_finite_error);
}

}  // namespace
