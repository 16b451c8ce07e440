// The failures that end a run, and the process exit status of each.
//
// Routines that hit a failure of the file layer (or run out of memory) throw
// run_error; the program reports its one line in main and exits with the code.
#pragma once

#include <stdexcept>
#include <string>

namespace tb {

enum exit_status : int {
  exit_ok = 0,
  exit_input_rejected = 1,  // read_coord refused the molecule (its message came first)
  exit_input_file = 2,      // input.xyz missing, unreadable, too short or not a number
  exit_stdin_ended = 3,     // standard input ended during a wait for Enter
  exit_output_file = 4,     // output.xyz could not be written
  exit_out_of_memory = 5,   // an array could not be obtained or its size does not fit
  exit_no_atoms = 6,        // the molecule has no atoms: nothing to relax
  exit_not_finite = 7,      // the energy became NaN or infinite
  exit_stdout_failed = 8,   // standard output could not be written
  exit_internal = 9,        // a broken invariant of the program itself
};

class run_error : public std::runtime_error {
 public:
  run_error(exit_status code, const std::string& line) : std::runtime_error(line), code_(code) {}
  exit_status code() const { return code_; }

 private:
  exit_status code_;
};

}  // namespace tb
