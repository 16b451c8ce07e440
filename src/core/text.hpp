// Numbers as printf writes them, for the text files of the programs and the
// library. std::to_chars is defined to give printf's characters for the same
// format and precision; it is several times faster than glibc's printf, whose
// conversions were about a tenth of tbfreq's run on eight threads.
#pragma once

#include <string>

namespace tb {

// Appends v as "%.<precision>g" writes it; precision 0 to 60, else
// std::invalid_argument.
void append_general(std::string& out, double v, int precision);

// Appends v as "%<width>.<precision>f" writes it (right-aligned, blanks
// before); precision 0 to 60.
void append_fixed(std::string& out, double v, int width, int precision);

}  // namespace tb
