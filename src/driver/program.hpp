// What the programs share around their run: the console on the standard
// streams, the one-line report of a failure that stops the run, and the exit
// status.
#pragma once

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

using program_run = int (*)(state& s, console& con);

// Runs `run` on a fresh model state; a run_error or exhausted memory becomes
// " ERROR: <what>" and its exit status. When standard output could not be
// written, a run that otherwise succeeded exits with exit_stdout_failed.
int run_program_main(program_run run);

}  // namespace tb
