// Values taken from a text file by the rules of list-directed input.
//
// Each read starts on a fresh line and takes a fixed number of values; blanks,
// tabs or one comma separate them; a read continues onto following lines until
// it has all its values; lines of nothing but blanks are skipped; what is left
// on the last line used is ignored. Two commas (or a leading comma) give an
// empty value; a slash ends the read early, leaving the remaining values empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

struct item {
  bool present = false;  // false for an empty value or one cut off by a slash
  bool quoted = false;   // the text stood between apostrophes or quotation marks
  std::string text;
  int line = 0;  // 1-based line of the file where the value (or the gap) stood
};

class record_file {
 public:
  // Reads the whole file; throws file_error when it cannot.
  explicit record_file(const std::string& path);
  // Builds from text already in memory (the fuzz target and tests use this).
  record_file(const std::string& name, const std::string& contents);

  // Takes `count` values starting on the next fresh line. Returns false when
  // the file ends before all of them are found.
  bool read(int count, std::vector<item>& out);

  const std::string& name() const { return name_; }
  // Line where the last read stopped (for messages about a read that ran out).
  int last_line() const { return last_line_; }

 private:
  // Lines are found while reading, not split up front: a file of many short
  // lines then costs no more memory than its own size.
  bool line_at(std::size_t at, std::string_view& line, std::size_t& after) const;

  std::string name_;
  std::string text_;
  std::size_t next_ = 0;  // offset of the next fresh line
  int next_line_ = 1;     // its 1-based number
  int last_line_ = 0;
};

// The value as an integer; throws file_error naming the file, line and text.
std::int32_t to_integer(const record_file& f, const item& v, const char* what);
// The value as a finite real; throws file_error naming the file, line and text.
double to_real(const record_file& f, const item& v, const char* what);

}  // namespace tb
