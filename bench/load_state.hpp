// A program state read from XYZ text through the programs' own reader, as a
// run would have it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/params.hpp"
#include "io/input.hpp"

namespace tbbench {

inline void load_state(tb::state& s, const std::string& xyz) {
  char path[] = "/tmp/tbbench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("no temporary file");
  close(fd);
  std::ofstream(path) << xyz;
  std::ostringstream out;
  std::istringstream in(std::string(100, '\n'));
  tb::console con(out, in);
  tb::read_param(s);
  const bool ok = tb::read_coord(s, con, path);
  std::remove(path);
  if (!ok) throw std::runtime_error("molecule rejected:\n" + out.str());
}

}  // namespace tbbench
