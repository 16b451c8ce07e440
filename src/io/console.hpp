// The console: every message line starts with one blank; a wait reads one
// whole line from standard input and ignores it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

// Standard input ended while the program waited for a line.
class input_ended : public error {
 public:
  using error::error;
};

// The console is the programs' diagnostics: each finding becomes its line
// and a wait.
class console final : public diagnostics {
 public:
  console(std::ostream& out, std::istream& in) : out_(out), in_(in) {}

  // Writes one blank, the text and an end of line, and flushes (progress
  // reaches a pipe as it happens).
  void line(std::string_view text);
  // line() for each text, with one flush at the end (a listing reaches a
  // pipe whole, in one write).
  void lines(const std::vector<std::string>& texts);
  // Writes the text exactly as given and an end of line, and flushes.
  void raw_line(std::string_view text);
  // Reads one line and ignores it. End of input throws input_ended.
  void wait();

  // " Error S<0." (or " Error S=0.") with the index and the value, then a wait.
  void overlap_not_positive(int k, double s_k) override;
  // " ERROR in subroutine dist" and a wait.
  void atom_out_of_range(int atom) override;
  // Nothing: the programs go on with what the solver left, without a word.
  void not_converged(std::string_view, int, int) override {}
  void note(std::string_view text) override;

  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  std::istream& in_;
};

// An integer as the console writes it: one blank, then 11 right-aligned columns.
std::string i11(long long v);

}  // namespace tb
