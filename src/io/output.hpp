// Writing the geometry and binding energy to "output.xyz".
#pragma once

#include <string>

#include "core/state.hpp"

namespace tb {

// The text of "output.xyz" for the current geometry and energy E (eV).
std::string output_text(const common_var& s, double E);

// Replaces "output.xyz" with the current geometry: the new text goes to a
// temporary file in the same folder, is flushed to disk and renamed over the
// old file, so the file is always either the previous or the new version.
// Throws output_error when it cannot be written.
void wri_crd(const common_var& s, const double& E, const std::string& path = "output.xyz");

// Replaces the file at path with text the same way: a temporary file
// ".<name>.XXXXXX" in the same folder, flushed to disk, renamed over it.
// Throws output_error naming the file and the reason.
void replace_file(const std::string& path, const std::string& text);

}  // namespace tb
