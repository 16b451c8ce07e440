#include "driver/program.hpp"

#include <malloc.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string_view>

#include "core/memory.hpp"
#include "core/params.hpp"
#include "driver/exit_status.hpp"
#include "forces/force.hpp"
#include "io/input.hpp"
#include "tbrelax/version.hpp"

namespace tb {

namespace {

// The command line: 0 to run, or the status to exit with at once.
int command_line(int argc, char** argv, const program_info& info, int& status) {
  if (argc <= 1) return 0;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::cout << info.name << " " << TBRELAX_VERSION << "\n" << info.usage;
    status = exit_ok;
  } else if (argc == 2 && arg == "--version") {
    std::cout << info.name << " " << TBRELAX_VERSION << "\n";
    status = exit_ok;
  } else {
    const std::string_view bad = arg == "--help" || arg == "--version" ? argv[2] : arg;
    std::cout << " ERROR: " << info.name << " takes no argument \"" << bad
              << "\" (it reads input.xyz in the working directory; see " << info.name
              << " --help)\n";
    status = exit_usage;
  }
  status = final_status(status, std::cout);
  return 1;
}

}  // namespace

int program_threads() {
  if (const char* v = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long k = std::strtol(v, &end, 10);
    if (end != v && (*end == '\0' || *end == ',') && k > 0)
      return capped_threads(k > INT_MAX ? INT_MAX : static_cast<int>(k));
  }
  return 0;
}

void check_run_memory(const state& s, const char* task, double filled, thread_pool* pool) {
  const double arrays =
      evaluation_bytes(s.wfunc_count, s.at_count, methods{}, pool ? pool->size() : 1);
  check_memory(std::string(task) + " of " + std::to_string(s.at_count) + " atoms (" +
                   std::to_string(s.wfunc_count) + " orbitals: arrays of " +
                   std::to_string(s.wfunc_count) + " x " + std::to_string(s.wfunc_count) +
                   " doubles)",
               arrays, arrays + filled);
}

int read_input(state& s, console& con, const std::string& path) {
  read_param(s);
  return read_coord(s, con, path) ? exit_ok : exit_input_rejected;
}

int nothing_to(state& s, console& con, const char* task) {
  con.line(std::string("ERROR: input.xyz holds no atoms: there is nothing to ") + task);
  free_state(s);
  return exit_no_atoms;
}

int run_program_main(int argc, char** argv, const program_info& info, program_run run) {
  // A closed pipe on standard output must show as a failed write (status 8),
  // not kill the run before output.xyz is complete.
  std::signal(SIGPIPE, SIG_IGN);
  int status = exit_ok;
  if (command_line(argc, argv, info, status)) return status;
  // The work arrays of every force call are obtained and released again: let
  // the allocator keep their pages rather than give them back to the kernel
  // (which zeroes them anew each time).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  console con(std::cout, std::cin);
  try {
    pool_on_demand threads(program_threads());
    state s;
    status = run(s, con, threads);
    // Not on the console: its transcript is the same on any number of threads.
    if (const int refused = threads.refused())
      std::cerr << info.name << ": " << refused
                << " of the threads asked for could not be started (a limit on processes or "
                   "threads); the run used the others\n";
  } catch (const std::exception& e) {
    std::cout << " ERROR: "
              << (dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what()) << '\n';
    status = exit_status_of(e);
  }
  return final_status(status, std::cout);
}

}  // namespace tb
