// tbrelax._core: the library's calculator for Python. Inputs are converted and
// checked with the GIL held; the evaluation itself runs without it, so other
// Python threads (and other calculators) go on meanwhile. Units as in the
// library: Angstrom, eV, eV/Angstrom, eV/Angstrom^2, cm^-1.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tbrelax/calculator.hpp"
#include "tbrelax/errors.hpp"
#include "tbrelax/grid.hpp"
#include "tbrelax/optimizer.hpp"
#include "tbrelax/version.hpp"

namespace py = pybind11;

namespace {

using c_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The names of the options, as Python gives them.
const char* name_of(tb::force_method m) {
  // Any value other than analytic reads as "finite_difference". The strings must stay ones that
  // method_of accepts, because a pickle stores this name and calculator_from_state parses it
  // again.
  return m == tb::force_method::analytic ? "analytic" : "finite_difference";
}
const char* name_of(tb::eigen_solver s) {
  // As above, the names must match solver_of, or a pickled calculator could not be rebuilt.
  return s == tb::eigen_solver::lapack ? "lapack" : "householder_ql";
}

// The inverse of name_of for the force method. The comparison is exact, so "Analytic" or an empty
// name ends in the ValueError, which quotes what was given.
tb::force_method method_of(const std::string& name) {
  if (name == "finite_difference") return tb::force_method::finite_difference;
  if (name == "analytic") return tb::force_method::analytic;
  throw py::value_error("method must be \"finite_difference\" or \"analytic\", not \"" + name +
                        "\"");
}
// The inverse of name_of for the eigensolver, with the same exact matching. A new solver needs a
// line here and in name_of, and its name in the message.
tb::eigen_solver solver_of(const std::string& name) {
  if (name == "householder_ql") return tb::eigen_solver::householder_ql;
  if (name == "lapack") return tb::eigen_solver::lapack;
  throw py::value_error("solver must be \"householder_ql\" or \"lapack\", not \"" + name + "\"");
}

// The keys are the keyword names of Calculator's constructor, so Python can unpack the dict into
// Calculator(**d). It serves DEFAULT_OPTIONS and PROGRAMS_METHOD at the end of the module.
py::dict options_dict(const tb::options& o) {
  py::dict d;
  d["method"] = name_of(o.forces);
  d["solver"] = name_of(o.solver);
  d["threads"] = o.threads;
  d["lapack_threads"] = o.lapack_threads;
  return d;
}

// These strings are part of the Python interface: the basis function returns them beside the atom
// index, and its docstring lists them.
const char* shape_name(tb::orbital_shape o) {
  switch (o) {
    case tb::orbital_shape::s1:
      return "1s";
    case tb::orbital_shape::s2:
      return "2s";
    case tb::orbital_shape::px:
      return "2px";
    case tb::orbital_shape::py:
      return "2py";
    case tb::orbital_shape::pz:
      return "2pz";
  }
  // Reached only by a value outside the five cases, which a cast could produce; it keeps the
  // function from running off its end.
  return "?";
}

// Writes a shape as Python prints a tuple, for the error messages: (4, 3) for two dimensions, (9,)
// with the trailing comma for one, and () for a zero-dimensional array.
std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k ? ", " : "") + std::to_string(a.shape(k));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Symbols or atomic numbers, one per atom; never a mixture.
struct element_list {
  // At most one of the two vectors holds anything. to_elements enforces this, and size, molecule
  // and checked all rely on it.
  std::vector<std::string> symbols;
  std::vector<int> numbers;
  // With no symbols the count of numbers is the answer, which is also right for an empty list: 0.
  std::size_t size() const { return symbols.empty() ? numbers.size() : symbols.size(); }
  // An empty list takes the number constructor with an empty span. The coordinates are expected
  // flat, x, y, z of atom 0 first, so xyz holds 3 * size() values.
  tb::molecule molecule(std::span<const double> xyz) const {
    if (!symbols.empty()) return tb::molecule(std::span<const std::string>(symbols), xyz);
    return tb::molecule(std::span<const int>(numbers), xyz);
  }
  // The elements alone, checked as the molecule checks them.
  std::vector<tb::element> checked() const {
    // Only one of the two loops below has anything to do, since symbols and numbers are never both
    // filled; the output therefore keeps the order of the atoms.
    std::vector<tb::element> out;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
      try {
        out.push_back(tb::element_from_symbol(symbols[k]));
      } catch (const tb::input_error& e) {
        // The library's message knows only the symbol, so the index is put in front of it; the
        // error type changes to Python's ValueError here rather than in the module's translator.
        throw py::value_error("atom at index " + std::to_string(k) + ": " + e.what());
      }
    }
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      const int z = numbers[k];
      // This test has to come before the cast below: static_cast turns any int into a tb::element
      // without complaint, so 26 would pass on as a value that names no element of the model.
      if (z != 1 && z != 6 && z != 7 && z != 8)
        throw py::value_error("atom at index " + std::to_string(k) + ": atomic number " +
                              std::to_string(z) +
                              " is not one of the model's elements H (1), C (6), N (7), O (8)");
      out.push_back(static_cast<tb::element>(z));
    }
    return out;
  }
};

// A whole number (an int, a NumPy integer, or a float such as 1.0), or
// ValueError naming what it is for: charges and electron counts are whole.
std::optional<int> whole_number(py::handle value, const char* name) {
  // None is not an error but "not given": the caller then falls back to its own default, 0 or the
  // fewest in make_calculator and the calculator's values in molecule_with.
  if (value.is_none()) return std::nullopt;
  const std::string what = std::string(name) + " must be a whole number";
  // bool is a subclass of int in Python and has __index__, so True would count as 1 unless it is
  // refused by name. A string has neither __index__ nor a float's type and is refused here too.
  if (PyBool_Check(value.ptr()) || !(PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr())))
    throw py::value_error(what + ", not " + static_cast<std::string>(py::repr(value)));
  py::object number = py::reinterpret_borrow<py::object>(value);
  if (PyFloat_Check(value.ptr())) {
    const double d = PyFloat_AsDouble(value.ptr());
    // NaN fails the first test, as it equals nothing, itself included. Infinity equals its own
    // rounding and is caught by the second. Both tests must precede the cast, since converting a
    // double outside int's range is undefined. So 1.0 gives 1, while 1.5 and 1e10 raise.
    if (!(std::nearbyint(d) == d) || std::fabs(d) > INT_MAX)
      throw py::value_error(what + ", not " + static_cast<std::string>(py::repr(value)));
    return static_cast<int>(d);
  }
  // PyNumber_Index returns a new reference, which the steal takes over without another increment.
  // A null result means that the object's __index__ raised; the Python error is already set and is
  // passed on as it is.
  const auto z = py::reinterpret_steal<py::object>(PyNumber_Index(number.ptr()));
  if (!z) throw py::error_already_set();
  int overflow = 0;
  // For a number beyond long long the call returns -1 and sets overflow to 1 or -1. The value -1
  // alone would pass the range test, so overflow has to be looked at as well.
  const long long v = PyLong_AsLongLongAndOverflow(z.ptr(), &overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX)
    throw py::value_error(what + " of a sensible size, not " +
                          static_cast<std::string>(py::str(z)));
  return static_cast<int>(v);
}

// The charge (elementary charges) and unpaired electrons of a molecule; no
// unpaired count: the fewest (0 or 1 by parity).
struct electrons {
  // The default is a neutral molecule with the fewest unpaired electrons, which is what relax uses
  // when it is called without a calculator.
  int charge = 0;
  // An empty optional differs from 0: empty leaves the count to the parity of the electrons, while
  // 0 demands that none is unpaired.
  std::optional<int> unpaired;
};

// An integer (anything with __index__) that fits an int, or ValueError.
int atomic_number(py::handle item, std::size_t k) {
  // Only the range of int is checked here: 26 is returned as 26 and judged later, when the
  // elements are checked. The index k serves the error message alone.
  const auto z = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
  if (!z) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(z.ptr(), &overflow);
  // As in whole_number, a number beyond long long comes back as -1, so overflow must be tested
  // beside the range. The message is that of an unknown element, since no element has such a
  // number.
  if (overflow != 0 || v < INT_MIN || v > INT_MAX)
    throw py::value_error("atom at index " + std::to_string(k) + ": atomic number " +
                          static_cast<std::string>(py::str(z)) +
                          " is not one of the model's elements H (1), C (6), N (7), O (8)");
  return static_cast<int>(v);
}

// Sorts the input into one of the two vectors of element_list. Integer arrays take a short path;
// lists, tuples, arrays of strings and other iterables go through the item loop, which looks at
// the type of each item.
element_list to_elements(py::handle obj) {
  const char* const what = "elements must be a sequence of symbols (\"H\") or atomic numbers (1)";
  // Strings and bytes are iterable, so they must be refused before the loop: "CH" would otherwise
  // read as the two atoms C and H, and b"H" as the atomic number 72, the code of its letter.
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    throw py::value_error(std::string(what) + ", one per atom, not one string");
  element_list e;
  if (py::isinstance<py::array>(obj)) {
    const auto a = py::reinterpret_borrow<py::array>(obj);
    // The dimension is checked before any iteration, because iterating over a two-dimensional
    // array gives rows, not atoms, and a zero-dimensional one cannot be iterated at all.
    if (a.ndim() != 1)
      throw py::value_error(std::string(what) + " in one dimension, not of shape " + shape_text(a));
    // Only signed and unsigned integers are handled in this branch. Arrays of strings or objects
    // fall through to the item loop; so do float arrays, whose items have no __index__ and end
    // there in a ValueError.
    const char kind = a.dtype().kind();
    if (kind == 'i' || kind == 'u') {  // atomic numbers as NumPy gives them (ASE's numbers)
      // One number is pushed for each item, so the size before the push is the index of the item
      // at hand.
      for (py::handle item : a) e.numbers.push_back(atomic_number(item, e.numbers.size()));
      return e;
    }
  }
  if (!py::isinstance<py::iterable>(obj))
    throw py::value_error(std::string(what) + ", not " +
                          static_cast<std::string>(py::repr(obj.get_type())));
  // Counts the items for the messages; it moves on only after an item has been accepted, so it is
  // the index of the offending one.
  std::size_t k = 0;
  for (py::handle item : obj) {
    // NumPy's string scalars derive from str, so the items of a string array pass here as well.
    // The spelling of the symbol is not checked yet.
    if (py::isinstance<py::str>(item)) {
      e.symbols.push_back(item.cast<std::string>());
    } else if (!PyBool_Check(item.ptr()) && PyIndex_Check(item.ptr())) {
      // Booleans were turned away by the condition above, as they have __index__ and would pass as
      // hydrogen or as number 0.
      e.numbers.push_back(atomic_number(item, k));
    } else {
      throw py::value_error("element at index " + std::to_string(k) + " is " +
                            static_cast<std::string>(py::repr(item)) + ": " + what);
    }
    // Tested after every item, so the index names the first item that differs in kind from those
    // before it: ["H", "H", 8] fails at index 2.
    if (!e.symbols.empty() && !e.numbers.empty())
      throw py::value_error("element at index " + std::to_string(k) + ": " + what +
                            ", not a mixture of both");
    ++k;
  }
  return e;
}

// An array of float64 values of the given shape, without a copy when the
// input is one already (C order).
c_array to_doubles(py::handle obj, const char* name, py::ssize_t rows, py::ssize_t cols,
                   const char* unit) {
  // Built up front because each failure below begins with the same sentence and adds its own
  // reason to it.
  const std::string want = std::string(name) + " must be an array of numbers of shape (" +
                           std::to_string(rows) + ", " + std::to_string(cols) + ") in " + unit;
  // c_array is declared with forcecast, which would convert nearly any dtype, a complex one by
  // dropping the imaginary parts. Arrays must therefore be of floats or integers before the
  // conversion; lists carry no dtype and go straight on to it.
  if (py::isinstance<py::array>(obj)) {
    const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u')
      throw py::value_error(
          want + ", not of dtype " +
          static_cast<std::string>(py::str(py::reinterpret_borrow<py::array>(obj).dtype())));
  }
  // ensure returns an empty handle and clears the Python error when the conversion fails, so the
  // failure can be reported in the words of this function.
  c_array a = c_array::ensure(obj);
  if (!a) throw py::value_error(want + "; this value cannot be converted to float64");
  // The number of dimensions is tested first, because shape(1) does not exist for a
  // one-dimensional array. For 4 atoms (4, 3) passes; (3, 4) and a flat (12,) are refused,
  // although they hold as many numbers.
  if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
    throw py::value_error(want + ", not of shape " + shape_text(a));
  return a;
}

// An array of float64 values of exactly the given shape, or ValueError.
c_array to_flat_doubles(py::handle obj, const char* name, std::vector<py::ssize_t> shape,
                        const char* unit) {
  // Unlike to_doubles this takes any number of dimensions. Despite the name nothing is flattened:
  // the array keeps its shape, and only its C-order storage is read as a flat run, through
  // span_of.
  std::string want = std::string(name) + " must be an array of numbers of shape (";
  for (std::size_t k = 0; k < shape.size(); ++k) want += (k ? ", " : "") + std::to_string(shape[k]);
  want += std::string(shape.size() == 1 ? ",)" : ")") + " in " + unit;
  c_array a = c_array::ensure(obj);
  if (!a) throw py::value_error(want + "; this value cannot be converted to float64");
  // Equal rank comes first; the loop condition tests fits before each axis, so no axis is asked
  // for that the array does not have, and the first mismatch ends the loop.
  bool fits = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t k = 0; fits && k < shape.size(); ++k)
    fits = a.shape(static_cast<py::ssize_t>(k)) == shape[k];
  if (!fits) throw py::value_error(want + ", not of shape " + shape_text(a));
  return a;
}

// A NumPy array that owns the vector's storage (no copy).
py::array_t<double> to_numpy(std::vector<double>&& v, std::vector<py::ssize_t> shape) {
  // The vector moves to the heap so that its storage outlives this call; the array then points
  // into it. Nothing here compares the product of shape with the vector's size, so callers must
  // pass a shape that fits: 9 values go with {3, 3}. The GIL must be held, as Python objects are
  // made.
  auto* owner = new std::vector<double>(std::move(v));
  // The capsule becomes the array's base object and deletes the vector once the last array or view
  // that refers to it is gone. Without a base, pybind11 would copy the data instead of pointing at
  // it.
  py::capsule free_it(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(std::move(shape), owner->data(), free_it);
}

// Members that may be absent are py::object and not py::array_t, so that they can hold None.
// Creating or destroying one touches reference counts, so the GIL is needed for both; evaluate
// makes it only after its unlocked block.
struct py_result {
  double energy = 0;
  py::array_t<double> forces;
  py::object hessian = py::none();
  std::vector<std::string> warnings;
  // The electronic structure, None unless asked for.
  py::object orbital_energies = py::none(), occupations = py::none();
  py::object homo = py::none(), lumo = py::none(), homo_lumo_gap = py::none();
  py::object charges = py::none(), bond_orders = py::none(), dipole = py::none();
  py::object coefficients = py::none(), dipole_derivatives = py::none();
};

// Takes the library's structure apart: the vectors are moved out, not copied, so e must not be
// read for them afterwards.
void set_electronic(py_result& out, tb::electronic_structure&& e, py::ssize_t atoms) {
  // The number of orbitals is read before the first move, because a vector that has been moved
  // from no longer has a size to rely on; coefficients needs it at the end.
  const auto n = static_cast<py::ssize_t>(e.orbital_energies.size());
  out.orbital_energies = to_numpy(std::move(e.orbital_energies), {n});
  out.occupations = to_numpy(std::move(e.occupations), {n});
  // A negative index from the library stands for "no such orbital" and becomes None; passed on as
  // it is, -1 would select the last orbital in Python. The cast to py::object gives both branches
  // of the conditional one type.
  out.homo = e.homo >= 0 ? py::object(py::int_(e.homo)) : py::none();
  out.lumo = e.lumo >= 0 ? py::object(py::int_(e.lumo)) : py::none();
  out.homo_lumo_gap = py::float_(e.homo_lumo_gap);
  out.charges = to_numpy(std::move(e.charges), {atoms});
  out.bond_orders = to_numpy(std::move(e.bond_orders), {atoms, atoms});
  // The three components are copied into a vector, because to_numpy can take over only a vector's
  // storage.
  out.dipole = to_numpy(std::vector<double>(e.dipole.begin(), e.dipole.end()), {3});
  // An empty vector means that the coefficients were not computed; the member then keeps the None
  // it was made with. The dipole derivatives below follow the same rule.
  if (!e.coefficients.empty()) out.coefficients = to_numpy(std::move(e.coefficients), {n, n});
  if (!e.dipole_derivatives.empty())
    out.dipole_derivatives = to_numpy(std::move(e.dipole_derivatives), {atoms, 3, 3});
}

// What a relaxation's callback is given after each force call (copies: the
// library's arrays live only during the call).
struct py_relax_step {
  // Filled afresh for each callback. The arrays own their copies, so a callback may keep the steps
  // in a list and read them after the run.
  int step = 0, force_calls = 0;
  bool accepted = true;
  double energy = 0, max_force = 0, step_length = 0, trust_radius = 0;
  py::array_t<double> positions, forces;
};

// The library's result in types that pybind11 can show: the molecule reduced to its positions, the
// reason turned into text.
struct py_relax_result {
  py::array_t<double> positions, forces;
  double energy = 0, max_force = 0;
  int steps = 0, rejected_steps = 0, force_calls = 0;
  bool converged = false;
  std::string reason, message;
  std::vector<std::string> warnings;
};

// The span must hold 3 * atoms values in the order x, y, z of atom 0, then of atom 1. Both relax
// steps and the final positions pass through here.
py::array_t<double> copy_of(std::span<const double> v, py::ssize_t atoms) {
  return to_numpy(std::vector<double>(v.begin(), v.end()), {atoms, 3});
}

// A count such as max_steps: a whole number that fits an int, else ValueError.
int count_of(py::handle value, const char* name) {
  // Stricter than whole_number: a float is refused even when it is whole, so 100 passes and 100.0
  // does not, and None is refused too.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::value_error(std::string(name) + " must be a whole number, not " +
                          static_cast<std::string>(py::repr(value)));
  const auto z = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!z) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(z.ptr(), &overflow);
  // Only the range of int is tested here. A count of 0 or below passes and is left to
  // tb::check_relax_options, which relax calls before the run.
  if (overflow != 0 || v < INT_MIN || v > INT_MAX)
    throw py::value_error(std::string(name) + " must be at most " + std::to_string(INT_MAX) +
                          ", not " + static_cast<std::string>(py::str(z)));
  return static_cast<int>(v);
}

// Atom indices from 0 (a sequence or an integer array); a mask is refused
// rather than read as the indices 0 and 1.
std::vector<std::size_t> atom_indices(py::handle value, std::size_t atoms) {
  std::vector<std::size_t> out;
  // None means that no atom is fixed, the same as an empty sequence.
  if (value.is_none()) return out;
  // Answered before the loop so that the message can name the way out, numpy.flatnonzero, instead
  // of complaining about a single item.
  if (py::isinstance<py::array>(value) &&
      py::reinterpret_borrow<py::array>(value).dtype().kind() == 'b')
    throw py::value_error(
        "fixed must be atom indices, not a mask of booleans "
        "(numpy.flatnonzero(mask) gives the indices)");
  // A string is iterable, but its items are characters, so it is refused as a whole here for a
  // clearer message.
  if (!py::isinstance<py::iterable>(value) || py::isinstance<py::str>(value))
    throw py::value_error("fixed must be a sequence of atom indices, not " +
                          static_cast<std::string>(py::repr(value)));
  for (py::handle item : value) {
    // Catches a mask given as a plain list, such as [True, False], whose items would otherwise
    // pass as the indices 1 and 0.
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
      throw py::value_error("fixed must hold atom indices (whole numbers), not " +
                            static_cast<std::string>(py::repr(item)));
    const auto z = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!z) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(z.ptr(), &overflow);
    // Negative indices do not count from the end, as they would in a Python list: for 3 atoms 0, 1
    // and 2 pass, while -1 and 3 are refused. The message guards the case of no atoms, where atoms
    // - 1 would wrap round to a huge number.
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) >= atoms)
      throw py::value_error("fixed atom " + static_cast<std::string>(py::str(z)) +
                            " is not an atom of the molecule (atoms 0 to " +
                            std::to_string(atoms == 0 ? 0 : atoms - 1) + ")");
    // Order and duplicates are kept as given: [2, 0, 2] gives three entries.
    out.push_back(static_cast<std::size_t>(v));
  }
  return out;
}

// One library calculator. Its work arrays are reused from call to call, so
// two Python threads sharing it take turns (the lock is taken without the GIL).
class py_calculator {
 public:
  // The options go to the library's calculator; the electrons are kept here, because they belong
  // to a molecule and are applied to one at a time in molecule_with.
  py_calculator(const tb::options& o, electrons el) : calc_(o), electrons_(el) {}

  // charge, unpaired: this call's, or None for the calculator's.
  py_result evaluate(py::handle elements, py::handle positions, bool hessian, bool properties,
                     bool orbitals, std::optional<double> bond_order_range, py::handle charge,
                     py::handle unpaired) {
    // Everything that touches Python objects, the elements, the positions and the electrons, is
    // converted before the GIL is let go; the block below works on C++ values alone.
    const element_list e = to_elements(elements);
    const auto n = static_cast<py::ssize_t>(e.size());
    tb::molecule m = molecule_with(e, positions, charge, unpaired);
    tb::request what;
    what.hessian = hessian, what.properties = properties, what.orbitals = orbitals;
    // Without a value the request keeps the library's own default range.
    if (bond_order_range) what.bond_order_range = *bond_order_range;
    tb::result r;
    {
      // The GIL goes first and the mutex is taken second: a thread that waited for the mutex with
      // the GIL in hand would stop all other Python threads for as long as the running evaluation
      // lasts. At the end of the block the order reverses, so the mutex is free before this thread
      // waits for the GIL.
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      // An exception thrown here unwinds both guards, so the translator registered in the module
      // runs with the GIL held and the mutex released.
      r = calc_.evaluate(m, what);
    }
    // Made only now that the GIL is held again, since its members are Python objects.
    py_result out;
    out.energy = r.energy;
    // The library's flat vectors get their shape here: for 3 atoms 9 forces become (3, 3), and a
    // Hessian of 81 values becomes (9, 9).
    out.forces = to_numpy(std::move(r.forces), {n, 3});
    if (hessian) out.hessian = to_numpy(std::move(r.hessian), {3 * n, 3 * n});
    out.warnings = std::move(r.warnings);
    // electronic is empty when no electronic structure was computed; the members of the result
    // then stay None.
    if (r.electronic) set_electronic(out, std::move(*r.electronic), n);
    return out;
  }

  // The library's optimizer on this calculator. The run holds the calculator
  // and not the GIL; the callback (and Python's signal handlers, so that
  // Ctrl-C is felt) run after each force call with the GIL and without the
  // calculator, so that they may use it too. An exception there stops the run
  // and is raised here; a true value returned stops it as asked.
  py_relax_result relax(py::handle elements, py::handle positions, tb::relax_options o,
                        py::handle fixed, py::object callback, py::handle charge,
                        py::handle unpaired) {
    const element_list e = to_elements(elements);
    const auto n = static_cast<py::ssize_t>(e.size());
    // Needs the number of atoms for its range check, so the elements are read first.
    o.fixed_atoms = atom_indices(fixed, e.size());
    // The options are checked before the positions are even converted, so a bad option is reported
    // without any evaluation having been made.
    tb::check_relax_options(o, e.size());
    const tb::molecule m = molecule_with(e, positions, charge, unpaired);
    const bool has_callback = !callback.is_none();
    // Holds an exception from the callback until the optimizer has returned. The optimizer itself
    // sees only an ordinary request to stop, and no Python error passes through its frames.
    std::exception_ptr raised;
    // An optional, because the result is made inside the unlocked block but read after it. It is
    // filled whenever tb::relax returns instead of throwing.
    std::optional<tb::relax_result> r;
    {
      py::gil_scoped_release unlocked;
      // A unique_lock and not a lock_guard, because the lambda below gives the mutex back and
      // takes it again in the middle of the run.
      std::unique_lock<std::mutex> lock(mutex_);
      // Called by the optimizer with the mutex held and the GIL released, and it must return in
      // that same state, on the path of a failed callback as well.
      const auto each = [&](const tb::relax_step& s) {
        // Given up before Python runs: a callback that calls evaluate on this same calculator
        // would otherwise lock, in one thread, a std::mutex that the thread already holds, and
        // hang.
        lock.unlock();
        bool stop = false;
        {
          // The inner block ends the hold on the GIL before the mutex is taken again below.
          // Waiting for the mutex with the GIL held would stall every Python thread while another
          // evaluation runs.
          py::gil_scoped_acquire held;
          try {
            // Runs also without a callback, since a run that stays in C++ would otherwise not
            // notice Ctrl-C until its end. A nonzero return means that a signal handler raised,
            // usually KeyboardInterrupt, and that the Python error is set.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (has_callback) {
              py_relax_step step;
              step.step = s.step, step.force_calls = s.force_calls, step.accepted = s.accepted;
              step.energy = s.energy, step.max_force = s.max_force;
              step.step_length = s.step_length, step.trust_radius = s.trust_radius;
              // Copied because the step's spans are valid only during this call, while Python may
              // keep the arrays.
              step.positions = copy_of(s.positions, n);
              step.forces = copy_of(s.forces, n);
              const py::object answer = callback(std::move(step));
              // Any Python object may be returned and is judged by its truth. A callback without a
              // return statement gives None, which is false, so the run goes on.
              const int truth = PyObject_IsTrue(answer.ptr());
              // A value below 0 means that the truth test itself raised, as it does for a NumPy
              // array of several items; that error is treated like one from the callback.
              if (truth < 0) throw py::error_already_set();
              stop = truth == 1;
            }
          } catch (...) {
            // Caught while the GIL is still held, because a Python exception owns references.
            // Setting stop makes the optimizer end, and the exception is thrown again after the
            // run.
            raised = std::current_exception();
            stop = true;
          }
        }
        // Needed when stopping too: the optimizer still has the calculator after this returns, and
        // the outer block counts on holding the mutex until it ends.
        lock.lock();
        return stop ? tb::relax_action::stop : tb::relax_action::go_on;
      };
      // Every force call of the run goes through calc_, whose work arrays the mutex guards;
      // between them other threads can slip in only while the lambda above has the mutex released.
      r.emplace(tb::relax(calc_, m, o, each));
    }
    // Outside the unlocked block, so the GIL is held when the error goes back to Python. The
    // relaxation's result is dropped in this case, although the run ended in good order.
    if (raised) std::rethrow_exception(raised);
    py_relax_result out;
    // The molecule hands out only a view of its positions, so these are copied, while the vector
    // of forces can be moved.
    out.positions = copy_of(r->mol.positions(), n);
    out.forces = to_numpy(std::move(r->forces), {n, 3});
    out.energy = r->energy, out.max_force = r->max_force;
    out.steps = r->steps, out.rejected_steps = r->rejected_steps;
    out.force_calls = r->force_calls, out.converged = r->converged;
    out.reason = std::string(tb::to_string(r->reason));
    out.message = std::move(r->message);
    out.warnings = std::move(r->warnings);
    return out;
  }

  // Nothing is evaluated: a molecule is built only because the library asks for one, and the
  // positions invented for it have no bearing on the answer.
  std::size_t memory_needed(py::handle elements, bool hessian) const {
    const element_list e = to_elements(elements);
    // Only the elements count: a molecule of them all at one place would be
    // refused, so each stands apart on a line.
    std::vector<double> xyz(3 * e.size(), 0.0);
    // Atom i goes to (i, 0, 0), so three atoms lie at x = 0, 1 and 2 Angstrom, and y and z keep
    // the zeros of the vector.
    for (std::size_t i = 0; i < e.size(); ++i) xyz[3 * i] = static_cast<double>(i);
    return calc_.memory_needed(e.molecule(xyz), hessian);
  }

  // A reference into the calculator, valid only as long as the calculator lives; the property
  // getters and calculator_state read it at once.
  const tb::options& settings() const { return calc_.settings(); }
  const electrons& charge_and_spin() const { return electrons_; }

 private:
  // The molecule with this call's charge and unpaired electrons (None: the
  // calculator's).
  tb::molecule molecule_with(const element_list& e, py::handle positions, py::handle charge,
                             py::handle unpaired) const {
    // Shared by evaluate and relax, so that both read positions, charge and unpaired electrons by
    // the same rules. It needs the GIL.
    const auto n = static_cast<py::ssize_t>(e.size());
    // Declared outside the condition because the span passed on below points into this array,
    // which has to live until the molecule has been built.
    std::optional<c_array> p;
    // Positions are not looked at when there are no atoms: an empty list converts to shape (0,),
    // not (0, 3), and would give an error about shape. The library gets an empty molecule instead
    // and decides about it.
    if (n > 0) p = to_doubles(positions, "positions", n, 3, "Angstrom");
    tb::molecule m =
        e.molecule(p ? std::span<const double>(p->data(), static_cast<std::size_t>(p->size()))
                     : std::span<const double>());
    // A copy, so one call's charge never changes the calculator for the next.
    electrons el = electrons_;
    // The two values are replaced independently. With a calculator of charge 1 and 2 unpaired
    // electrons, a call with charge=0 still asks for 2 unpaired. As None means the calculator's
    // value, a call cannot use None to go back to the fewest; it has to give a number.
    if (const auto c = whole_number(charge, "charge")) el.charge = *c;
    if (const auto u = whole_number(unpaired, "unpaired")) el.unpaired = *u;
    // Applied even when both values are the defaults, so every molecule takes the same path, and a
    // charge or spin that does not go with its elements is found before the evaluation.
    m.set_charge(el.charge, el.unpaired);
    return m;
  }

  // Holds the work arrays that are reused between calls; evaluate and relax use it only with
  // mutex_ held.
  tb::calculator calc_;
  // Set by the constructor and not changed afterwards, so it is read without the mutex.
  electrons electrons_;
  // A mutex can be neither copied nor moved, and so neither can this class. That is why
  // make_calculator returns a pointer, and why pickling goes through a tuple of options.
  std::mutex mutex_;
};

// The constructor as Python sees it, and also the last step of unpickling. pybind11 takes
// ownership of the pointer returned.
py_calculator* make_calculator(std::optional<std::string> method, std::optional<std::string> solver,
                               std::optional<int> threads, std::optional<int> lapack_threads,
                               py::handle charge, py::handle unpaired) {
  tb::options o;  // the library's defaults where none is given
  if (method) o.forces = method_of(*method);
  if (solver) o.solver = solver_of(*solver);
  if (threads) o.threads = *threads;
  if (lapack_threads) o.lapack_threads = *lapack_threads;
  electrons el;
  // Both go through whole_number, so 1 and 1.0 are equal here, and None for the charge means 0.
  // For unpaired, None is kept as an empty optional.
  el.charge = whole_number(charge, "charge").value_or(0);
  el.unpaired = whole_number(unpaired, "unpaired");
  // Only the sign can be judged without a molecule. Whether the count suits the number of
  // electrons is decided for each molecule, in molecule_with.
  if (el.unpaired && *el.unpaired < 0)
    throw py::value_error("unpaired must be 0 or more, not " + std::to_string(*el.unpaired));
  return new py_calculator(o, el);
}

// What a pickle of a calculator holds: its options, never its work arrays.
py::tuple calculator_state(const py_calculator& c) {
  // The order of the six items is the format of the pickle: calculator_from_state reads them by
  // position, so a change in one function needs the same change in the other.
  const tb::options& o = c.settings();
  const electrons& el = c.charge_and_spin();
  return py::make_tuple(name_of(o.forces), name_of(o.solver), o.threads, o.lapack_threads,
                        el.charge, el.unpaired ? py::object(py::int_(*el.unpaired)) : py::none());
}

py_calculator* calculator_from_state(const py::tuple& t) {
  // The size is checked before the items are used by index.
  if (t.size() != 6) throw py::value_error("not the state of a tbrelax.Calculator");
  // Rebuilding through make_calculator puts the stored values through the same checks as a call
  // from Python. Items 4 and 5 are passed as Python objects, so a None for unpaired comes back as
  // None.
  return make_calculator(t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<int>(),
                         t[3].cast<int>(), t[4], t[5]);
}

struct py_vibrations {
  py::array_t<double> wavenumbers;
  py::array_t<bool> rigid;
  py::array_t<double> modes;
  double zero_point_energy = 0;
  std::string molden;
  py::object ir_intensities = py::none();
};

// A view without a copy, so the array must outlive the span. C order is part of the c_array type,
// which makes the size() values from data() one contiguous run with the last index fastest.
std::span<const double> span_of(const c_array& a) {
  return std::span<const double>(a.data(), static_cast<std::size_t>(a.size()));
}

py_vibrations analyse(py::handle elements, py::handle positions, py::handle hessian,
                      py::handle masses, py::handle dipole_derivatives) {
  const element_list e = to_elements(elements);
  const auto n = static_cast<py::ssize_t>(e.size());
  // Refused before the arrays are read, since a molecule without atoms has no vibrations and its
  // empty inputs would give misleading errors about shape.
  if (n == 0) throw py::value_error("the molecule has no atoms");
  const c_array p = to_doubles(positions, "positions", n, 3, "Angstrom");
  // The Hessian has a row and a column for each coordinate: 3 atoms need (9, 9).
  const c_array h = to_doubles(hessian, "hessian", 3 * n, 3 * n, "eV/Angstrom^2");
  // Optionals, so that arrays that were given stay alive while the analysis reads them through
  // spans.
  std::optional<c_array> w, d;
  if (!masses.is_none()) w = to_flat_doubles(masses, "masses", {n}, "u");
  if (!dipole_derivatives.is_none())
    d = to_flat_doubles(dipole_derivatives, "dipole_derivatives", {n, 3, 3}, "e");
  const tb::molecule m = e.molecule(span_of(p));
  tb::vibrations v;
  {
    // The arrays are read without the GIL, which is possible because the local variables hold
    // references to them and only their raw data is touched.
    py::gil_scoped_release unlocked;
    // An empty span tells the library that nothing was given: it then takes its own masses, or
    // leaves out the infrared intensities.
    v = tb::analyse_vibrations(m, span_of(h), w ? span_of(*w) : std::span<const double>(),
                               d ? span_of(*d) : std::span<const double>());
  }
  py_vibrations out;
  out.wavenumbers = to_numpy(std::move(v.wavenumbers), {3 * n});
  // Copied value by value, because to_numpy takes vectors of double only.
  out.rigid = py::array_t<bool>(3 * n);
  for (py::ssize_t k = 0; k < 3 * n; ++k)
    out.rigid.mutable_data()[k] = v.rigid[static_cast<std::size_t>(k)];
  // One block of n x 3 displacements for each of the 3n modes: for 3 atoms the shape is (9, 3, 3),
  // and modes[k, i] is the shift of atom i in mode k.
  out.modes = to_numpy(std::move(v.modes), {3 * n, n, 3});
  out.zero_point_energy = v.zero_point_energy;
  out.molden = std::move(v.molden);
  // Empty when no dipole derivatives were given; the member then stays None.
  if (!v.ir_intensities.empty())
    out.ir_intensities = to_numpy(std::move(v.ir_intensities), {3 * n});
  return out;
}

struct py_xyz {
  std::vector<std::string> symbols;
  py::array_t<double> positions;
  std::string title;
  std::vector<std::string> warnings;
};

// Shared by read_xyz and parse_xyz. Elements become symbols again, so the result can be passed
// straight to evaluate or relax.
py_xyz from_file(tb::xyz_molecule_file&& f) {
  py_xyz out;
  for (tb::element el : f.mol.elements()) out.symbols.emplace_back(tb::symbol(el));
  const auto p = f.mol.positions();
  out.positions = to_numpy(std::vector<double>(p.begin(), p.end()),
                           {static_cast<py::ssize_t>(f.mol.size()), 3});
  out.title = std::move(f.title);
  out.warnings = std::move(f.warnings);
  return out;
}

tb::grid grid_of(py::handle origin, double spacing, py::handle points) {
  tb::grid g;
  const auto o = origin.cast<std::vector<double>>();
  // Read as long long and not as int, so that a count such as 3000000000 arrives at the range test
  // below and gets its message.
  const auto p = points.cast<std::vector<long long>>();
  if (o.size() != 3 || p.size() != 3)
    throw py::value_error("a grid has an origin of 3 numbers and 3 counts of points");
  for (std::size_t k = 0; k < 3; ++k) {
    // At least one point on each axis, and few enough for the int that the grid stores. The
    // product of the three counts and the spacing are not checked here.
    if (p[k] < 1 || p[k] > INT_MAX)
      throw py::value_error("a grid needs 1 or more points along each axis, not " +
                            std::to_string(p[k]));
    g.origin[k] = o[k], g.points[k] = static_cast<int>(p[k]);
  }
  g.spacing = spacing;
  return g;
}

// The values lie with the last axis fastest: on a grid of 2 x 3 x 4 points, [1, 2, 3] is element
// (1 * 3 + 2) * 4 + 3 = 23 of the vector, the last of its 24.
py::array_t<double> grid_array(std::vector<double>&& v, const tb::grid& g) {
  return to_numpy(std::move(v), {g.points[0], g.points[1], g.points[2]});
}

struct molecule_in {
  tb::molecule mol;
  py::ssize_t atoms;
};

// The common first step of the grid functions. No charge or spin is set, as those functions take
// the orbitals and occupations as arguments.
molecule_in molecule_of(py::handle elements, py::handle positions) {
  const element_list e = to_elements(elements);
  const auto n = static_cast<py::ssize_t>(e.size());
  if (n == 0) throw py::value_error("the molecule has no atoms");
  const c_array p = to_doubles(positions, "positions", n, 3, "Angstrom");
  return {e.molecule(span_of(p)), n};
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The tight-binding model of molecules of H, C, N and O (the compiled part of tbrelax).\n"
      "Units: Angstrom, eV, eV/Angstrom, eV/Angstrom^2, cm^-1.";

  // A result that is not a number: a RuntimeError of its own, so that the
  // ASE calculator can tell it from other failures.
  static py::exception<tb::not_finite_error> not_finite(m, "NotFiniteError", PyExc_RuntimeError);
  // The exception object is static because the translator below captures nothing: pybind11 stores
  // it as a plain function pointer, so it can reach only names with static storage.
  not_finite.attr("__doc__") =
      "An energy, force or Hessian that came out NaN or infinite (a RuntimeError).";

  // Translators registered later are tried first: the most specific kinds last.
  py::register_exception_translator([](std::exception_ptr p) {
    // The clauses are tried from top to bottom, so tb::error stands last: placed ahead of kinds
    // derived from it, it would turn them all into plain RuntimeErrors. An exception that matches
    // none of them leaves this function, and pybind11 goes on to the next translator, which
    // handles such as py::value_error.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tb::memory_error& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const tb::input_error& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const tb::not_finite_error& e) {
      PyErr_SetString(not_finite.ptr(), e.what());
    } catch (const tb::error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  // Python has no constructor for this type; results come from evaluate. The array attributes give
  // the same NumPy object at each access, whereas warnings is converted to a new list each time,
  // so appending to it changes nothing in the result.
  py::class_<py_result>(m, "Result",
                        "One evaluation: energy (eV, from the separated atoms), forces (N x 3, "
                        "eV/Angstrom), hessian (3N x 3N, eV/Angstrom^2, or None unless asked "
                        "for) and the warnings of the library (list of str); with "
                        "properties=True also its electronic structure (orbital energies, "
                        "occupations, homo, lumo, gap, charges, bond orders, dipole), None "
                        "otherwise.")
      .def_readonly("energy", &py_result::energy, "Binding energy in eV (negative when bound).")
      .def_readonly("forces", &py_result::forces,
                    "Forces, N x 3, eV/Angstrom (minus the gradient).")
      .def_readonly("hessian", &py_result::hessian,
                    "Hessian, 3N x 3N, eV/Angstrom^2 (x, y, z of atom 0, then atom 1, ...), "
                    "or None.")
      .def_readonly("warnings", &py_result::warnings,
                    "What the evaluation found and went on from (atoms far too close).")
      .def_readonly("orbital_energies", &py_result::orbital_energies,
                    "Orbital energies, n, eV, ascending (None unless properties were asked for).")
      .def_readonly("occupations", &py_result::occupations,
                    "Electrons in each orbital, n: 2, then 1 for an odd last electron, then 0.")
      .def_readonly("homo", &py_result::homo,
                    "Index (from 0) of the highest occupied orbital; with an odd electron count "
                    "the singly occupied one.")
      .def_readonly("lumo", &py_result::lumo,
                    "Index (from 0) of the lowest empty orbital (None when there is none).")
      .def_readonly("homo_lumo_gap", &py_result::homo_lumo_gap,
                    "eV: the energy of the lumo less that of the homo (NaN without a lumo).")
      .def_readonly("charges", &py_result::charges, "Mulliken charges, N, e (they add up to zero).")
      .def_readonly("bond_orders", &py_result::bond_orders,
                    "Mayer bond orders, N x N, symmetric, diagonal 0; pairs farther apart than "
                    "bond_order_range are 0.")
      .def_readonly("dipole", &py_result::dipole,
                    "Dipole moment, 3, e Angstrom (1 e Angstrom = 4.80320 D).")
      .def_readonly("coefficients", &py_result::coefficients,
                    "Orbital coefficients, n x n: column k is orbital k over the basis "
                    "(tbrelax.basis), C^T S C = 1; None unless orbitals were asked for.")
      .def_readonly("dipole_derivatives", &py_result::dipole_derivatives,
                    "N x 3 x 3, e: [i, a, b] the derivative of dipole component b along "
                    "coordinate a of atom i; with hessian and properties only.")
      .def("__repr__", [](const py_result& r) {
        // Python's repr of a float gives the shortest digits that read back as the same value;
        // std::to_string would cut the energy to six decimals.
        return "<tbrelax.Result energy=" +
               static_cast<std::string>(py::repr(py::float_(r.energy))) + " eV, " +
               std::to_string(r.forces.shape(0)) + " atoms" +
               (r.hessian.is_none() ? "" : ", with Hessian") +
               (r.warnings.empty() ? "" : ", " + std::to_string(r.warnings.size()) + " warnings") +
               ">";
      });

  py::class_<py_calculator>(
      m, "Calculator",
      "Evaluates molecules with the tight-binding model.\n\n"
      "method: \"finite_difference\" (the programs' forces) or \"analytic\"; solver:\n"
      "\"householder_ql\" (the programs' eigensolver) or \"lapack\"; threads: threads of one\n"
      "evaluation, at most the processors this process may use; 0 for as many as the molecule\n"
      "is worth (the same bits for any number); lapack_threads:\n"
      "OpenBLAS's threads inside the LAPACK solver (default 1; more is faster for large\n"
      "molecules but changes the last bits with the count; 0: as threads; calculators of\n"
      "different counts take turns at OpenBLAS, which has one count per process). None takes the\n"
      "library's default. charge: the net charge in elementary charges (the electrons are the\n"
      "valence electrons less it); unpaired: electrons singly occupied above the pairs (None:\n"
      "the fewest, 0 or 1). The work arrays are kept between calls while the number of\n"
      "orbitals stays; a pickle or copy holds the options alone.")
      .def(py::init(&make_calculator), py::arg("method") = py::none(),
           py::arg("solver") = py::none(), py::arg("threads") = py::none(),
           py::arg("lapack_threads") = py::none(), py::arg("charge") = 0,
           py::arg("unpaired") = py::none())
      .def("evaluate", &py_calculator::evaluate, py::arg("elements"), py::arg("positions"),
           py::kw_only(), py::arg("hessian") = false, py::arg("properties") = false,
           py::arg("orbitals") = false, py::arg("bond_order_range") = py::none(),
           py::arg("charge") = py::none(), py::arg("unpaired") = py::none(),
           "Energy (eV) and forces (N x 3, eV/Angstrom) of a molecule, and with hessian=True\n"
           "its Hessian (3N x 3N, eV/Angstrom^2, 6N more force evaluations).\n\n"
           "properties=True adds the electronic structure of the same evaluation: orbital\n"
           "energies and occupations, the homo-lumo gap, Mulliken charges, Mayer bond orders\n"
           "(of the pairs within bond_order_range Angstrom, default 4.5) and the dipole; with\n"
           "the Hessian also the dipole's derivatives. orbitals=True adds the coefficients.\n\n"
           "elements: N symbols (\"H\", \"C\", \"N\", \"O\") or atomic numbers; positions: N x 3\n"
           "in Angstrom; charge, unpaired: this molecule's (None: the calculator's). Raises\n"
           "ValueError for a molecule the model cannot take (an impossible charge or spin\n"
           "among them), NotFiniteError (a RuntimeError) for an energy, force or Hessian that\n"
           "is not finite, RuntimeError when an eigensolver does not converge.")
      .def("memory_needed", &py_calculator::memory_needed, py::arg("elements"), py::kw_only(),
           py::arg("hessian") = false,
           "Bytes of the work arrays an evaluation of these elements needs (with hessian=True,\n"
           "its Hessian on one thread). evaluate refuses with MemoryError, before it obtains\n"
           "them, where they do not fit the memory this process may have.")
      .def_property_readonly("method",
                             [](const py_calculator& c) { return name_of(c.settings().forces); })
      .def_property_readonly("solver",
                             [](const py_calculator& c) { return name_of(c.settings().solver); })
      .def_property_readonly("threads", [](const py_calculator& c) { return c.settings().threads; })
      .def_property_readonly("lapack_threads",
                             [](const py_calculator& c) { return c.settings().lapack_threads; })
      .def_property_readonly(
          "charge", [](const py_calculator& c) { return c.charge_and_spin().charge; },
          "The net charge in elementary charges (electrons: valence electrons less it).")
      .def_property_readonly(
          "unpaired", [](const py_calculator& c) { return c.charge_and_spin().unpaired; },
          "Unpaired electrons, singly occupied above the pairs; None: the fewest (0 or 1).")
      .def(py::pickle(&calculator_state, &calculator_from_state))
      .def("__repr__", [](const py_calculator& c) {
        // A charge of 0 is left out, but unpaired is shown whenever it was given, even as 0: the
        // condition tests whether the optional is filled, not its value, because 0 and None ask
        // for different things.
        const electrons& el = c.charge_and_spin();
        return std::string("<tbrelax.Calculator method=") + name_of(c.settings().forces) +
               " solver=" + name_of(c.settings().solver) +
               " threads=" + std::to_string(c.settings().threads) +
               (el.charge ? " charge=" + std::to_string(el.charge) : "") +
               (el.unpaired ? " unpaired=" + std::to_string(*el.unpaired) : "") + ">";
      });

  py::class_<py_relax_step>(
      m, "RelaxStep",
      "What a relaxation's callback is given after each force call: step (accepted steps so\n"
      "far, 0 at the start), force_calls (this one included), accepted (False: a trial that\n"
      "raised the energy and was undone), energy (eV) and max_force (eV/Angstrom, the largest\n"
      "on a moving atom) of the geometry just evaluated, step_length (Angstrom, the farthest\n"
      "an atom moved to get there), trust_radius (Angstrom, for the next step), positions and\n"
      "forces (N x 3 copies, Angstrom and eV/Angstrom).")
      .def_readonly("step", &py_relax_step::step)
      .def_readonly("force_calls", &py_relax_step::force_calls)
      .def_readonly("accepted", &py_relax_step::accepted)
      .def_readonly("energy", &py_relax_step::energy)
      .def_readonly("max_force", &py_relax_step::max_force)
      .def_readonly("step_length", &py_relax_step::step_length)
      .def_readonly("trust_radius", &py_relax_step::trust_radius)
      .def_readonly("positions", &py_relax_step::positions)
      .def_readonly("forces", &py_relax_step::forces)
      .def("__repr__", [](const py_relax_step& s) {
        // An undone trial reads, for example, "step=4 (undone)": step counts accepted steps, so
        // without the mark it would look like the step before it.
        return "<tbrelax.RelaxStep step=" + std::to_string(s.step) +
               (s.accepted ? "" : " (undone)") +
               " energy=" + static_cast<std::string>(py::repr(py::float_(s.energy))) +
               " eV max_force=" + static_cast<std::string>(py::repr(py::float_(s.max_force))) +
               " eV/Angstrom>";
      });

  py::class_<py_relax_result>(
      m, "RelaxResult",
      "A relaxation: positions (N x 3, Angstrom) of the last accepted geometry, its energy\n"
      "(eV), forces (N x 3, eV/Angstrom, fixed atoms' included) and max_force (eV/Angstrom,\n"
      "the largest on a moving atom); steps (accepted), rejected_steps (undone because they\n"
      "raised the energy), force_calls (1 + steps + rejected_steps), converged, reason\n"
      "(\"converged\", \"step_limit\", \"callback\", \"no_progress\" or\n"
      "\"evaluation_failed\"), message (why it stopped, with the figures) and warnings.")
      .def_readonly("positions", &py_relax_result::positions)
      .def_readonly("forces", &py_relax_result::forces)
      .def_readonly("energy", &py_relax_result::energy)
      .def_readonly("max_force", &py_relax_result::max_force)
      .def_readonly("steps", &py_relax_result::steps)
      .def_readonly("rejected_steps", &py_relax_result::rejected_steps)
      .def_readonly("force_calls", &py_relax_result::force_calls)
      .def_readonly("converged", &py_relax_result::converged)
      .def_readonly("reason", &py_relax_result::reason)
      .def_readonly("message", &py_relax_result::message)
      .def_readonly("warnings", &py_relax_result::warnings)
      .def("__repr__", [](const py_relax_result& r) {
        return "<tbrelax.RelaxResult " + r.reason + " after " + std::to_string(r.steps) +
               " steps, " + std::to_string(r.force_calls) +
               " force calls, energy=" + static_cast<std::string>(py::repr(py::float_(r.energy))) +
               " eV>";
      });

  // The single source of the defaults: the keyword defaults of relax and RELAX_DEFAULTS are both
  // filled from it. pybind11 turns the defaults into Python objects at import, so this local need
  // not outlive the function.
  const tb::relax_options relax_defaults;
  m.def(
      "relax",
      [](py::handle elements, py::handle positions, py_calculator* calculator, double fmax,
         py::handle max_steps, double energy_change, double max_step_length, double trust_radius,
         double max_trust_radius, py::handle fixed, py::object callback, py::handle charge,
         py::handle unpaired) {
        tb::relax_options o;
        // max_steps arrives as a plain object and is converted here, so that a wrong type gives a
        // ValueError naming the argument, not pybind11's general message about incompatible
        // arguments.
        o.fmax = fmax, o.max_steps = count_of(max_steps, "max_steps");
        o.energy_change = energy_change, o.max_step_length = max_step_length;
        o.trust_radius = trust_radius, o.max_trust_radius = max_trust_radius;
        // pybind11 passes None as a null pointer. A given calculator is used as it is, with its
        // options, its charge and its mutex.
        if (calculator != nullptr)
          return calculator->relax(elements, positions, o, fixed, std::move(callback), charge,
                                   unpaired);
        // A calculator for this one run, with the library's options, charge 0 and the fewest
        // unpaired electrons. It may go at the return, because the result's arrays own their
        // storage.
        py_calculator own(tb::options{}, electrons{});
        return own.relax(elements, positions, o, fixed, std::move(callback), charge, unpaired);
      },
      py::arg("elements"), py::arg("positions"), py::kw_only(), py::arg("calculator") = py::none(),
      py::arg("fmax") = relax_defaults.fmax, py::arg("max_steps") = relax_defaults.max_steps,
      py::arg("energy_change") = relax_defaults.energy_change,
      py::arg("max_step_length") = relax_defaults.max_step_length,
      py::arg("trust_radius") = relax_defaults.trust_radius,
      py::arg("max_trust_radius") = relax_defaults.max_trust_radius, py::arg("fixed") = py::none(),
      py::arg("callback") = py::none(), py::arg("charge") = py::none(),
      py::arg("unpaired") = py::none(),
      "Relaxes a molecule to a local minimum of the model's energy with the library's\n"
      "optimizer (quasi-Newton steps over a model Hessian, under a trust radius) and returns\n"
      "a RelaxResult. The same input gives the same path, bit for bit, on any number of\n"
      "threads.\n\n"
      "elements, positions (N x 3, Angstrom): as Calculator.evaluate; calculator: the\n"
      "Calculator to evaluate with (None: one of the library's defaults); charge, unpaired:\n"
      "this molecule's (None: the calculator's).\n"
      "Converged when the largest force on a moving atom is below fmax (eV/Angstrom) and,\n"
      "where they are above 0, the last step changed the energy by less than energy_change\n"
      "(eV) and moved no atom farther than max_step_length (Angstrom). max_steps: accepted\n"
      "steps at most; trust_radius: how far an atom may move in the first step, growing up\n"
      "to max_trust_radius (Angstrom); fixed: indices of atoms that do not move.\n"
      "callback(step: RelaxStep) is called after every force call, the start included; a\n"
      "true value returned stops the run (reason \"callback\"), and an exception it raises\n"
      "stops the run and propagates. The run releases the GIL between callbacks.\n\n"
      "Raises ValueError for bad options (fmax <= 0, max_steps < 1, a trust radius that is\n"
      "not a finite number above 0, ...) or a molecule the model refuses, before any\n"
      "evaluation; the errors of Calculator.evaluate at the start geometry. A failure at a\n"
      "later step ends the run with reason \"evaluation_failed\" at the last geometry\n"
      "accepted.");

  py::class_<py_vibrations>(m, "Vibrations",
                            "Harmonic vibrations: wavenumbers (3N, cm^-1, ascending, imaginary "
                            "as negative), rigid (3N bools: translation or rotation), modes "
                            "(3N x N x 3: mode k's Cartesian displacements, unit length), "
                            "zero_point_energy (eV), molden (the Molden text) and "
                            "ir_intensities (3N, km/mol, or None without dipole derivatives).")
      .def_readonly("wavenumbers", &py_vibrations::wavenumbers)
      .def_readonly("rigid", &py_vibrations::rigid)
      .def_readonly("modes", &py_vibrations::modes)
      .def_readonly("zero_point_energy", &py_vibrations::zero_point_energy)
      .def_readonly("molden", &py_vibrations::molden)
      .def_readonly("ir_intensities", &py_vibrations::ir_intensities);

  m.def("vibrations", &analyse, py::arg("elements"), py::arg("positions"), py::arg("hessian"),
        py::kw_only(), py::arg("masses") = py::none(), py::arg("dipole_derivatives") = py::none(),
        "The harmonic analysis of a Hessian (3N x 3N, eV/Angstrom^2) at the positions (N x 3,\n"
        "Angstrom), as tbfreq does it: by default its masses H 1, C 12, N 14, O 16 u, or the\n"
        "masses given (N, u; standard_masses(elements) for the atomic weights); the rigid\n"
        "translations and rotations told apart. With dipole_derivatives (N x 3 x 3, e, as\n"
        "Result.dipole_derivatives) also the infrared intensities, km/mol.");

  m.def(
      "standard_masses",
      [](py::handle elements) { return tb::standard_masses(to_elements(elements).checked()); },
      py::arg("elements"),
      "The conventional atomic weights (u) of the elements: H 1.008, C 12.011, N 14.007,\n"
      "O 15.999, as ase.data.atomic_masses.");
  m.def(
      "basis",
      [](py::handle elements) {
        // The order is that of the rows of Result.coefficients, and the length is the n that
        // orbital_on_grid and density_on_grid demand, since they count the same basis.
        py::list out;
        for (const tb::basis_function& f : tb::basis_of(to_elements(elements).checked()))
          out.append(py::make_tuple(f.atom, shape_name(f.shape)));
        return out;
      },
      py::arg("elements"),
      "The basis functions in the order of the orbital coefficients: (atom index, \"1s\" |\n"
      "\"2s\" | \"2px\" | \"2py\" | \"2pz\") for each.");

  py::class_<py_xyz>(m, "XYZFile",
                     "A molecule read by the rules of tbrelax's input.xyz: symbols, positions "
                     "(N x 3, Angstrom), the title word and the reader's warnings.")
      .def_readonly("symbols", &py_xyz::symbols)
      .def_readonly("positions", &py_xyz::positions)
      .def_readonly("title", &py_xyz::title)
      .def_readonly("warnings", &py_xyz::warnings);
  m.def(
      "read_xyz", [](const std::string& path) { return from_file(tb::read_xyz(path)); },
      py::arg("path"),
      "Reads a molecule file by the rules of tbrelax's input.xyz (ValueError naming the\n"
      "file and line when it cannot).");
  m.def(
      "parse_xyz",
      [](const std::string& text, const std::string& name) {
        return from_file(tb::parse_xyz(text, name));
      },
      py::arg("text"), py::arg("name") = "text", "The same as read_xyz, from a string.");

  m.def(
      "binding_energy_per_atom",
      [](double energy, long long atoms) {
        // The count is signed so that a negative one arrives here; cast to size_t first, -1 would
        // become a huge number of atoms. Zero is refused because the energy is divided by it.
        if (atoms <= 0)
          throw py::value_error("atoms must be 1 or more, not " + std::to_string(atoms));
        // By the formula in the docstring, an energy of -10 eV over 2 atoms gives 10 / 2 - 0.05671
        // = 4.94329 eV per atom, so a bound molecule usually has a positive value.
        return tb::binding_energy_per_atom(energy, static_cast<std::size_t>(atoms));
      },
      py::arg("energy"), py::arg("atoms"),
      "What tbrelax writes to output.xyz, in eV per atom: -energy / atoms - 0.05671.");

  // Bound without a wrapper: a tb::memory_error thrown inside becomes Python's MemoryError through
  // the translator above.
  m.def("check_memory", &tb::check_memory_for, py::arg("what"), py::arg("bytes"),
        "Raises MemoryError, naming what, the bytes and the limit, when that many bytes, all\n"
        "filled, do not fit the memory this process may have (its address-space limits, its\n"
        "memory cgroups, the system's available memory), as evaluate checks its own.");

  // All attributes are read-only, so a grid keeps its values once made. With origin (0, 0, 0) and
  // spacing 0.5, the point (1, 2, 0) lies at (0.5, 1.0, 0.0) Angstrom.
  py::class_<tb::grid>(m, "Grid",
                       "Points origin + (i, j, k) * spacing (Angstrom), shape points; values on "
                       "it are arrays of that shape.")
      .def(py::init(&grid_of), py::arg("origin"), py::arg("spacing"), py::arg("points"))
      .def_property_readonly("origin",
                             [](const tb::grid& g) {
                               // A new array at each access: writing into it does not move the
                               // grid.
                               return to_numpy(
                                   std::vector<double>(g.origin.begin(), g.origin.end()), {3});
                             })
      .def_readonly("spacing", &tb::grid::spacing)
      .def_property_readonly(
          "points",
          [](const tb::grid& g) { return py::make_tuple(g.points[0], g.points[1], g.points[2]); })
      .def("__repr__", [](const tb::grid& g) {
        return "<tbrelax.Grid " + std::to_string(g.points[0]) + " x " +
               std::to_string(g.points[1]) + " x " + std::to_string(g.points[2]) + " points, " +
               static_cast<std::string>(py::repr(py::float_(g.spacing))) + " Angstrom apart>";
      });
  m.def(
      "enclosing_grid",
      [](py::handle elements, py::handle positions, double spacing, double margin) {
        const molecule_in in = molecule_of(elements, positions);
        return tb::enclosing_grid(in.mol, spacing, margin);
      },
      py::arg("elements"), py::arg("positions"), py::arg("spacing"), py::arg("margin") = 4.0,
      "The grid of the spacing (Angstrom) that encloses every atom with at least margin\n"
      "(Angstrom) on each side. ValueError for a spacing that is not a positive number,\n"
      "MemoryError for more than 1e8 points.");
  m.def(
      "orbital_on_grid",
      [](py::handle elements, py::handle positions, const tb::grid& g, py::handle coefficients,
         int threads) {
        const molecule_in in = molecule_of(elements, positions);
        // The number of basis functions follows from the elements alone; it fixes how many
        // coefficients must be given.
        const auto n = static_cast<py::ssize_t>(tb::basis_of(in.mol.elements()).size());
        // A column such as coefficients[:, k] is a strided view of the matrix. The conversion to C
        // order copies it into one contiguous run; read in place, a flat span would pick up
        // neighbouring orbitals' values instead.
        const c_array c = to_flat_doubles(coefficients, "coefficients", {n}, "the basis");
        std::vector<double> v;
        {
          // The grid belongs to a Python object that the call's arguments keep alive, and the
          // coefficients are held by a local, so both can be read without the GIL.
          py::gil_scoped_release unlocked;
          v = tb::orbital_on_grid(in.mol, g, span_of(c), threads);
        }
        return grid_array(std::move(v), g);
      },
      py::arg("elements"), py::arg("positions"), py::arg("grid"), py::arg("coefficients"),
      py::kw_only(), py::arg("threads") = 1,
      "One orbital (its n coefficients, a column of Result.coefficients) on the grid,\n"
      "Angstrom^-3/2, an array of the grid's shape. threads: 0 for every processor.");
  m.def(
      "density_on_grid",
      [](py::handle elements, py::handle positions, const tb::grid& g, py::handle coefficients,
         py::handle occupations, int threads) {
        const molecule_in in = molecule_of(elements, positions);
        const auto n = static_cast<py::ssize_t>(tb::basis_of(in.mol.elements()).size());
        // The full matrix, one orbital per column, with n occupations to match; passing the
        // transpose would go unnoticed, as it has the same shape.
        const c_array c = to_flat_doubles(coefficients, "coefficients", {n, n}, "the basis");
        const c_array f = to_flat_doubles(occupations, "occupations", {n}, "electrons");
        std::vector<double> v;
        {
          py::gil_scoped_release unlocked;
          v = tb::density_on_grid(in.mol, g, span_of(c), span_of(f), threads);
        }
        return grid_array(std::move(v), g);
      },
      py::arg("elements"), py::arg("positions"), py::arg("grid"), py::arg("coefficients"),
      py::arg("occupations"), py::kw_only(), py::arg("threads") = 1,
      "The electron density of the occupied orbitals on the grid, electrons/Angstrom^3.");
  m.def(
      "cube_text",
      [](py::handle elements, py::handle positions, const tb::grid& g, py::handle values,
         const std::string& quantity, const std::string& title, const std::string& comment) {
        const molecule_in in = molecule_of(elements, positions);
        // Checked here so that the choice further down can treat everything but "orbital" as a
        // density; without this test a misspelt name would be written as a density.
        if (quantity != "orbital" && quantity != "density")
          throw py::value_error("quantity must be \"orbital\" or \"density\", not \"" + quantity +
                                "\"");
        // The values must have exactly the grid's shape, as orbital_on_grid and density_on_grid
        // return it, so that the flat run of numbers matches the grid's points.
        const c_array v =
            to_flat_doubles(values, "values", {g.points[0], g.points[1], g.points[2]}, "the grid");
        std::string text;
        {
          py::gil_scoped_release unlocked;
          text = tb::cube_text(
              in.mol, g, span_of(v),
              quantity == "orbital" ? tb::grid_quantity::orbital : tb::grid_quantity::density,
              title, comment);
        }
        return text;
      },
      py::arg("elements"), py::arg("positions"), py::arg("grid"), py::arg("values"),
      py::arg("quantity"), py::arg("title") = "", py::arg("comment") = "",
      "The text of a Gaussian cube file of the values (the grid's shape; an \"orbital\" in\n"
      "Angstrom^-3/2 or a \"density\" in electrons/Angstrom^3), in bohr and atomic units.");

  // Made from the same default options that make_calculator starts from, so the dict shows what
  // Calculator() uses.
  m.attr("DEFAULT_OPTIONS") = options_dict(tb::options{});
  // The keys are the keyword names of relax, so the dict can be changed and unpacked into a call.
  // The arguments without a numeric default, such as fixed and callback, are not in it.
  py::dict relax_dict;
  relax_dict["fmax"] = relax_defaults.fmax;
  relax_dict["max_steps"] = relax_defaults.max_steps;
  relax_dict["energy_change"] = relax_defaults.energy_change;
  relax_dict["max_step_length"] = relax_defaults.max_step_length;
  relax_dict["trust_radius"] = relax_defaults.trust_radius;
  relax_dict["max_trust_radius"] = relax_defaults.max_trust_radius;
  m.attr("RELAX_DEFAULTS") = relax_dict;
  // Has the same keys as DEFAULT_OPTIONS, so Calculator(**PROGRAMS_METHOD) sets up the options
  // that the library gives for its programs.
  m.attr("PROGRAMS_METHOD") = options_dict(tb::programs_method());
  m.attr("__version__") = TBRELAX_VERSION;
}
