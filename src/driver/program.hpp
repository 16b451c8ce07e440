// What the programs share around their run: the command line (--help,
// --version, nothing else), the console on the standard streams, the one-line
// report of a failure that stops the run, and the exit status.
#pragma once

#include <string>

#include "core/parallel.hpp"
#include "core/state.hpp"
#include "io/console.hpp"

namespace tb {

// A run gets its threads once it knows its molecule (threads.get).
using program_run = int (*)(state& s, console& con, pool_on_demand& threads);

struct program_info {
  const char* name;   // "tbrelax"
  const char* usage;  // what --help prints after the name and version line
};

// Runs `run` on a fresh model state; a failure that stops the run becomes
// " ERROR: <what>" and its exit status. When standard output could not be
// written, a run that otherwise succeeded exits with exit_stdout_failed.
// --help and --version print and exit 0; any other argument is refused
// (exit_usage) before any file is touched. The run's threads are those of
// program_threads(), or as many as its molecule is worth.
int run_program_main(int argc, char** argv, const program_info& info, program_run run);

// The start of either run: the parameters, then the molecule of `path`.
// exit_ok, or exit_input_rejected when read_coord refused it (it told why).
int read_input(state& s, console& con, const std::string& path);

// A molecule of no atoms: the line that there is nothing to `task` ("relax"),
// the state freed, exit_no_atoms.
int nothing_to(state& s, console& con, const char* task);

// Throws memory_error (status 5) when the run's work arrays would not fit the
// memory the process may have (core/memory.hpp): those of its force calls on
// the pool's threads, and `filled` bytes more that arrays obtained already
// (the Hessian's) will fill. `task` names the run ("the relaxation").
void check_run_memory(const state& s, const char* task, double filled, thread_pool* pool);

// OMP_NUM_THREADS where it is set to a positive number (the convention of the
// field's programs), at most the processors this process may run on
// (capped_threads); otherwise 0: as many as the run's work is worth.
int program_threads();

}  // namespace tb
