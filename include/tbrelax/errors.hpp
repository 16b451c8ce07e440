// The failures of the tbrelax library. Every one is a tb::error with a message
// that names what failed (the file and line, the atom, the array and its size);
// the library reports them by throwing and never ends the process.
#pragma once

#include <stdexcept>
#include <string>

namespace tb {

class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A molecule that cannot be used: an unknown element, a coordinate that is not
// finite, two atoms at one position, no atoms, an atom count that does not
// match the file.
class input_error : public error {
 public:
  using error::error;
};

// A molecule file that cannot be opened or read, or that holds a value that is
// not a number where one must stand.
class file_error : public input_error {
 public:
  using input_error::input_error;
};

// A file that cannot be written.
class output_error : public error {
 public:
  using error::error;
};

// An array whose size does not fit, or memory that cannot be obtained.
class memory_error : public error {
 public:
  using error::error;
};

// A result that is not a finite number.
class not_finite_error : public error {
 public:
  using error::error;
};

// An iterative solver that did not converge.
class convergence_error : public error {
 public:
  using error::error;
};

// A broken invariant of the library itself (an index out of range in a
// checked build, an array allocated twice).
class internal_error : public error {
 public:
  using error::error;
};

}  // namespace tb
