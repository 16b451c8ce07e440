// The programs' force call on a molecule file, printed as exact doubles for
// the Python tests to compare with bit for bit: reads FILE as tbrelax reads
// input.xyz (warnings on standard error, no waits), then
//   energy E
//   atom i fx fy fz          (one line per atom, from 1)
//   hessian row of 3N values (with --hessian, one line per row, as tbfreq)
// Usage: tbforcehex FILE [--hessian]
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/params.hpp"
#include "core/state.hpp"
#include "forces/force.hpp"
#include "forces/hessian.hpp"
#include "io/console.hpp"
#include "io/input.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--hessian")) {
    std::fprintf(stderr, "usage: tbforcehex FILE [--hessian]\n");
    return 2;
  }
  try {
    tb::state s;
    std::istringstream enters(std::string(1000, '\n'));
    tb::console con(std::cerr, enters);
    tb::read_param(s);
    if (!tb::read_coord(s, con, argv[1])) return 1;
    double E = 0;
    tb::force(s, con, E);
    std::printf("energy %a\n", E);
    for (int i = 1; i <= s.at_count; ++i)
      std::printf("atom %d %a %a %a\n", i, s.fx(i), s.fy(i), s.fz(i));
    if (argc == 3) {
      tb::hess_cre(s, con);
      for (int p = 1; p <= s.hess.rows(); ++p) {
        std::printf("hessian");
        for (int q = 1; q <= s.hess.cols(); ++q) std::printf(" %a", s.hess(p, q));
        std::printf("\n");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tbforcehex: %s\n", e.what());
    return 1;
  }
  return 0;
}
