// tbfreq: harmonic vibrational wavenumbers of the molecule of "input.xyz", with
// "hessian.dat" and "frequencies.molden". Unlike tbrelax it does not wait for a
// line at the end, so scripts can run it; the reader's warnings still wait.
#include <iostream>
#include <new>

#include "driver/freq.hpp"
#include "io/errors.hpp"

int main() {
  tb::console con(std::cout, std::cin);
  try {
    tb::state s;
    const int status = tb::run_freq(s, con);
    std::cout.flush();
    return status;
  } catch (const tb::run_error& e) {
    std::cout << " ERROR: " << e.what() << std::endl;
    return e.code();
  } catch (const std::bad_alloc&) {
    std::cout << " ERROR: out of memory" << std::endl;
    return tb::exit_out_of_memory;
  }
}
