// Reading and checking a molecule in the XYZ layout of "input.xyz": parse the
// text, check it, set the molecule, report. The programs report on the console
// (with its waits); the library gets the molecule and the warnings.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "io/console.hpp"
#include "io/records.hpp"

namespace tb {

// One atom record as read: its symbol (only the first character counts, and a
// symbol that is another element's is refused), x, y, z (Angstrom) and the
// line where it starts.
struct xyz_record {
  std::string symbol;
  double x = 0, y = 0, z = 0;
  int line = 0;
};

// Everything the reader takes from the text, before any check.
struct xyz_text {
  std::int32_t declared = 0;
  std::string title;  // the first word of line 2, cut or blank-filled to 50 characters
  std::vector<xyz_record> records;
  // A failure of the file layer met after these records (a value that is not a
  // number): the report raises it when it gets there, so the messages keep
  // the order in which the file is read.
  std::exception_ptr failure;
};

// Reads the count, the title and every atom record to the end of the file.
// Throws file_error when the count or the title is missing or not a number.
xyz_text parse_xyz(record_file& f);

// Reads the molecule of the file at path, allocates the model state (with
// the Hessian arrays) and reports on the console: the warnings with their
// waits, the rejections with their wait (a symbol that is another element's,
// "Cl", among them), the five report lines. Returns false
// when the input is rejected: nothing then stays allocated. Failures of the
// file layer throw file_error.
bool read_coord(state& s, console& con, const std::string& path = "input.xyz");

// A molecule read by the same rules with no console: the element codes, the
// coordinates (x, y, z of atom 1, then atom 2, ...; Angstrom), the title
// without its blank fill, and what the programs would warn about.
struct xyz_molecule {
  std::vector<std::int32_t> codes;
  std::vector<double> xyz;
  std::string title;
  std::vector<std::string> warnings;
};

// Throws file_error as read_coord does, and input_error for what read_coord
// rejects (a count that does not match the atom lines, an inadmissible line
// after an atom, another element's symbol). Zero atoms and coincident atoms are left to the caller.
xyz_molecule read_molecule(record_file& f);

}  // namespace tb
