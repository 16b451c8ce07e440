// The built-in parameters of the model and the control values.
#pragma once

#include "driver/state.hpp"

namespace tb {

// Fills param, drive, the pulling pairs and the periodic switch.
void read_param(state& s);

}  // namespace tb
