/*
 * Writes messages to the output stream and flushes them, and blocks on the input stream where a
 * finding must be acknowledged. The overrides defined here write their line first and then call
 * wait, so each of them can throw input_ended.
 */
#include "io/console.hpp"

#include <cstdio>

#include "io/format.hpp"

namespace tb {

void console::line(std::string_view text) {
  out_ << ' ' << text << '\n';
  out_.flush();
}

void console::lines(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) out_ << ' ' << text << '\n';
  out_.flush();
}

void console::raw_line(std::string_view text) {
  out_ << text << '\n';
  out_.flush();
}

void console::wait() {
  out_.flush();
  std::string ignored;
  if (!std::getline(in_, ignored))
    throw input_ended(
        "end of standard input while waiting for Enter (feed it a line, e.g. echo | tbrelax)");
}

void console::overlap_not_positive(int k, double s_k) {
  // raw_line, because the text already carries its leading blank.
  raw_line((s_k < 0.0 ? " Error S<0." : " Error S=0.") + i11(k) + free_real(s_k));
  wait();
}

void console::atom_out_of_range(int) {
  line("ERROR in subroutine dist");
  wait();
}

void console::note(std::string_view text) {
  line(text);
  wait();
}

std::string i11(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %11lld", v);
  return buf;
}

}  // namespace tb
