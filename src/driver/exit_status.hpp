// The exit statuses of the programs, and the one that each kind of failure gets.
#pragma once

#include <exception>
#include <ostream>

namespace tb {

enum exit_status : int {
  exit_ok = 0,
  exit_input_rejected = 1,  // read_coord refused the molecule (its message came first)
  exit_input_file = 2,      // input.xyz missing, unreadable, too short or not a number
  exit_stdin_ended = 3,     // standard input ended during a wait for Enter
  exit_output_file = 4,     // an output file could not be written
  exit_out_of_memory = 5,   // an array could not be obtained or its size does not fit
  exit_no_atoms = 6,        // the molecule has no atoms: nothing to relax
  exit_not_finite = 7,      // the energy (or the Hessian) became NaN or infinite
  exit_stdout_failed = 8,   // standard output could not be written
  exit_internal = 9,        // a broken invariant, or an eigensolver that did not converge
  exit_usage = 10,          // a command-line argument the program does not take
};

// The status of a failure that stopped a run: a library error by its kind,
// the end of standard input during a wait, exhausted memory.
exit_status exit_status_of(const std::exception& e);

// The status to exit with once `out` is flushed: a run that succeeded but
// whose messages could not be written gives exit_stdout_failed.
int final_status(int status, std::ostream& out);

}  // namespace tb
