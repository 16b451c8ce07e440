// The library's optimizer on a molecule file, printed as exact doubles for
// the Python tests to compare with bit for bit: reads FILE with tb::read_xyz,
// relaxes it with the default options on THREADS threads (default 1), then
//   force_calls K
//   steps S
//   energy E
//   atom i x y z          (one line per atom, from 0)
// Usage: tbrelaxhex FILE [THREADS]
#include <cstdio>
#include <exception>
#include <string>

#include "tbrelax/optimizer.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tbrelaxhex FILE [THREADS]\n");
    return 2;
  }
  try {
    tb::options o;
    o.threads = argc == 3 ? std::stoi(argv[2]) : 1;
    tb::calculator calc(o);
    const tb::relax_result r = tb::relax(calc, tb::read_xyz(argv[1]).mol);
    std::printf("force_calls %d\nsteps %d\nenergy %a\n", r.force_calls, r.steps, r.energy);
    const auto p = r.mol.positions();
    for (std::size_t i = 0; i < r.mol.size(); ++i)
      std::printf("atom %zu %a %a %a\n", i, p[3 * i], p[3 * i + 1], p[3 * i + 2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tbrelaxhex: %s\n", e.what());
    return 1;
  }
  return 0;
}
