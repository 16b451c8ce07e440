// tbfreq: harmonic vibrational wavenumbers of the molecule of "input.xyz", with
// "hessian.dat" and "frequencies.molden". Unlike tbrelax it does not wait for a
// line at the end, so scripts can run it; the reader's warnings still wait.
#include "driver/freq.hpp"
#include "driver/program.hpp"

namespace {

int freq_run(tb::state& s, tb::console& con, tb::pool_on_demand& threads) {
  return tb::run_freq(s, con, {}, threads);
}

constexpr tb::program_info info = {
    "tbfreq",
    "Computes the harmonic vibrational wavenumbers (cm-1) of the molecule in input.xyz\n"
    "(relax it with tbrelax first) from the Hessian of the tight-binding energy, and\n"
    "writes hessian.dat (eV/Angstrom^2) and frequencies.molden (Cartesian displacements)\n"
    "in the working directory. A warning of the reader waits for a line on standard input.\n"
    "\n"
    "usage: tbfreq            run in the working directory\n"
    "       tbfreq --help     this text\n"
    "       tbfreq --version  the version\n"
    "Exit status 0 on success; the others are listed in the README.\n"};

}  // namespace

int main(int argc, char** argv) { return tb::run_program_main(argc, argv, info, freq_run); }
