// Reading and checking the molecule in "input.xyz".
#pragma once

#include <string>

#include "driver/state.hpp"
#include "io/console.hpp"

namespace tb {

// Reads the molecule in two passes (count, then store), allocates the model
// state and reports on the console. Returns false when the input is rejected:
// its message and wait have been given and nothing stays allocated. Failures of
// the file layer throw run_error.
bool read_coord(state& s, console& con, const std::string& path = "input.xyz");

}  // namespace tb
