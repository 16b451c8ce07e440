// tbrelax: relaxes the molecule of "input.xyz" and writes "output.xyz".
#include "driver/program.hpp"
#include "driver/relax.hpp"

namespace {

// The empty braces take the default for the third argument. The statistics live only as long as
// this call; just the exit status goes back.
int relax_run(tb::state& s, tb::console& con, tb::pool_on_demand& threads) {
  tb::relax_stats stats;
  return tb::run_relaxation(s, con, {}, stats, threads);
}

// The values follow the order of the fields, name and then usage; the adjacent literals join into
// one string.
constexpr tb::program_info info = {
    "tbrelax",
    "Relaxes the molecule in input.xyz (H, C, N, O; Angstrom) by steepest descent on a\n"
    "tight-binding energy surface and writes the geometry and the binding energy per atom\n"
    "to output.xyz, in the working directory. Progress goes to standard output; after\n"
    "each warning and at the end it waits for a line on standard input (echo | tbrelax).\n"
    "\n"
    "usage: tbrelax            run in the working directory\n"
    "       tbrelax --help     this text\n"
    "       tbrelax --version  the version\n"
    "Exit status 0 on success; the others are listed in the README.\n"};

}  // namespace

// The signature of relax_run must match program_run, as it is passed as a function pointer.
int main(int argc, char** argv) { return tb::run_program_main(argc, argv, info, relax_run); }
