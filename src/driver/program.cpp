#include "driver/program.hpp"

#include <iostream>
#include <new>

#include "io/errors.hpp"

namespace tb {

int run_program_main(program_run run) {
  console con(std::cout, std::cin);
  int status = exit_ok;
  try {
    state s;
    status = run(s, con);
  } catch (const run_error& e) {
    std::cout << " ERROR: " << e.what() << '\n';
    status = e.code();
  } catch (const std::bad_alloc&) {
    std::cout << " ERROR: out of memory" << '\n';
    status = exit_out_of_memory;
  }
  std::cout.flush();
  // Messages that went nowhere must not pass for a clean run.
  if (!std::cout && status == exit_ok) status = exit_stdout_failed;
  return status;
}

}  // namespace tb
