#include "io/console.hpp"

#include <cstdio>

#include "io/errors.hpp"

namespace tb {

void console::line(std::string_view text) { out_ << ' ' << text << '\n'; }

void console::raw_line(std::string_view text) { out_ << text << '\n'; }

void console::wait() {
  out_.flush();
  std::string ignored;
  if (!std::getline(in_, ignored))
    throw run_error(exit_stdin_ended,
                    "end of standard input while waiting for Enter (feed it a line, e.g. "
                    "echo | tbrelax)");
}

std::string i11(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %11lld", v);
  return buf;
}

}  // namespace tb
