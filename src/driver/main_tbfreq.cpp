// tbfreq: harmonic vibrational wavenumbers of the molecule of "input.xyz", with
// "hessian.dat" and "frequencies.molden". Unlike tbrelax it does not wait for a
// line at the end, so scripts can run it; the reader's warnings still wait.
#include "driver/freq.hpp"
#include "driver/program.hpp"

namespace {

int freq_run(tb::state& s, tb::console& con) { return tb::run_freq(s, con); }

}  // namespace

int main() { return tb::run_program_main(freq_run); }
