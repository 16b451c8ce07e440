// tbrelax: relaxes the molecule of "input.xyz" and writes "output.xyz".
#include <iostream>
#include <new>

#include "driver/relax.hpp"
#include "io/errors.hpp"

int main() {
  tb::console con(std::cout, std::cin);
  try {
    tb::state s;
    const int status = tb::run_relaxation(s, con);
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
