// The console: every message line starts with one blank; a wait reads one
// whole line from standard input and ignores it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace tb {

class console {
 public:
  console(std::ostream& out, std::istream& in) : out_(out), in_(in) {}

  // Writes one blank, the text and an end of line.
  void line(std::string_view text);
  // Writes the text exactly as given and an end of line.
  void raw_line(std::string_view text);
  // Reads one line and ignores it. End of input stops the run (run_error).
  void wait();

  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  std::istream& in_;
};

// An integer as the console writes it: one blank, then 11 right-aligned columns.
std::string i11(long long v);

}  // namespace tb
