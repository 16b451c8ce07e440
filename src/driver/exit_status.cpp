/*
 * Turns an exception into an exit status by its dynamic type, and settles the last status once the
 * output is flushed.
 */
#include "driver/exit_status.hpp"

#include <new>

#include "io/console.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

// The first match wins, so a derived class must be tested before its base.
exit_status exit_status_of(const std::exception& e) {
  if (dynamic_cast<const input_ended*>(&e)) return exit_stdin_ended;
  if (dynamic_cast<const file_error*>(&e)) return exit_input_file;
  if (dynamic_cast<const input_error*>(&e)) return exit_input_rejected;
  if (dynamic_cast<const output_error*>(&e)) return exit_output_file;
  if (dynamic_cast<const memory_error*>(&e) || dynamic_cast<const std::bad_alloc*>(&e))
    return exit_out_of_memory;
  if (dynamic_cast<const not_finite_error*>(&e)) return exit_not_finite;
  return exit_internal;
}

int final_status(int status, std::ostream& out) {
  // Buffered text may fail only when flushed, so the stream is tested afterwards.
  out.flush();
  // Messages that went nowhere must not pass for a clean run.
  return !out && status == exit_ok ? exit_stdout_failed : status;
}

}  // namespace tb
