// Writing the geometry and binding energy to "output.xyz".
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/state.hpp"

namespace tb {

// The binding energy per atom that output.xyz reports, eV: -E / n less the
// programs' own calibration of 0.05671 eV per atom (not part of E).
double binding_per_atom(double E, double n);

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

// replace_file in two halves, so that the slow one (writing and flushing)
// can run while other work goes on and the file still takes its place only
// at the point the caller chooses. Construction writes and flushes the
// temporary file; commit() renames it over path. Destroyed uncommitted, it
// removes the temporary file and leaves path as it was. Both throw
// output_error naming the file and the reason.
class staged_file {
 public:
  staged_file(const std::string& path, const std::string& text);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;
  void commit();

 private:
  std::string path_, tmp_;
  bool committed_ = false;
};

// A staged_file written and flushed on a thread of its own, while the caller
// goes on. commit() lets it take its place as soon as it is flushed, without
// waiting; finish() waits and rethrows a failure of either half. Destroyed
// before commit(), it leaves no file. Where the system refuses the thread (a
// limit on processes), the file is written here and now instead.
class staged_in_background {
 public:
  staged_in_background(const std::string& path, std::string text);
  ~staged_in_background() { decide(false); }  // then thread_ joins, first of the members
  staged_in_background(const staged_in_background&) = delete;
  staged_in_background& operator=(const staged_in_background&) = delete;

  void commit();
  void finish();

 private:
  void run();
  void decide(bool commit);

  std::string path_, text_;
  std::mutex mutex_;
  std::condition_variable decided_cv_;
  bool decided_ = false, commit_ = false;
  std::exception_ptr failed_;
  std::optional<staged_file> here_;  // written without a thread of its own
  std::jthread thread_;
};

}  // namespace tb
