// tbrelax._core: the library's calculator for Python. Inputs are converted and
// checked with the GIL held; the evaluation itself runs without it, so other
// Python threads (and other calculators) go on meanwhile. Units as in the
// library: Angstrom, eV, eV/Angstrom, eV/Angstrom^2, cm^-1.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tbrelax/calculator.hpp"
#include "tbrelax/errors.hpp"
#include "tbrelax/version.hpp"

namespace py = pybind11;

namespace {

using c_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The names of the options, as Python gives them.
const char* name_of(tb::force_method m) {
  return m == tb::force_method::analytic ? "analytic" : "finite_difference";
}
const char* name_of(tb::eigen_solver s) {
  return s == tb::eigen_solver::lapack ? "lapack" : "householder_ql";
}

tb::force_method method_of(const std::string& name) {
  if (name == "finite_difference") return tb::force_method::finite_difference;
  if (name == "analytic") return tb::force_method::analytic;
  throw py::value_error("method must be \"finite_difference\" or \"analytic\", not \"" + name +
                        "\"");
}
tb::eigen_solver solver_of(const std::string& name) {
  if (name == "householder_ql") return tb::eigen_solver::householder_ql;
  if (name == "lapack") return tb::eigen_solver::lapack;
  throw py::value_error("solver must be \"householder_ql\" or \"lapack\", not \"" + name + "\"");
}

py::dict options_dict(const tb::options& o) {
  py::dict d;
  d["method"] = name_of(o.forces);
  d["solver"] = name_of(o.solver);
  d["threads"] = o.threads;
  d["lapack_threads"] = o.lapack_threads;
  return d;
}

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) s += (k ? ", " : "") + std::to_string(a.shape(k));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// Symbols or atomic numbers, one per atom; never a mixture.
struct element_list {
  std::vector<std::string> symbols;
  std::vector<int> numbers;
  std::size_t size() const { return symbols.empty() ? numbers.size() : symbols.size(); }
  tb::molecule molecule(std::span<const double> xyz) const {
    if (!symbols.empty()) return tb::molecule(std::span<const std::string>(symbols), xyz);
    return tb::molecule(std::span<const int>(numbers), xyz);
  }
};

// An integer (anything with __index__) that fits an int, or ValueError.
int atomic_number(py::handle item, std::size_t k) {
  const auto z = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
  if (!z) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(z.ptr(), &overflow);
  if (overflow != 0 || v < INT_MIN || v > INT_MAX)
    throw py::value_error("atom at index " + std::to_string(k) + ": atomic number " +
                          static_cast<std::string>(py::str(z)) +
                          " is not one of the model's elements H (1), C (6), N (7), O (8)");
  return static_cast<int>(v);
}

element_list to_elements(py::handle obj) {
  const char* const what = "elements must be a sequence of symbols (\"H\") or atomic numbers (1)";
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    throw py::value_error(std::string(what) + ", one per atom, not one string");
  element_list e;
  if (py::isinstance<py::array>(obj)) {
    const auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1)
      throw py::value_error(std::string(what) + " in one dimension, not of shape " + shape_text(a));
    const char kind = a.dtype().kind();
    if (kind == 'i' || kind == 'u') {  // atomic numbers as NumPy gives them (ASE's numbers)
      for (py::handle item : a) e.numbers.push_back(atomic_number(item, e.numbers.size()));
      return e;
    }
  }
  if (!py::isinstance<py::iterable>(obj))
    throw py::value_error(std::string(what) + ", not " +
                          static_cast<std::string>(py::repr(obj.get_type())));
  std::size_t k = 0;
  for (py::handle item : obj) {
    if (py::isinstance<py::str>(item)) {
      e.symbols.push_back(item.cast<std::string>());
    } else if (!PyBool_Check(item.ptr()) && PyIndex_Check(item.ptr())) {
      e.numbers.push_back(atomic_number(item, k));
    } else {
      throw py::value_error("element at index " + std::to_string(k) + " is " +
                            static_cast<std::string>(py::repr(item)) + ": " + what);
    }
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
  const std::string want = std::string(name) + " must be an array of numbers of shape (" +
                           std::to_string(rows) + ", " + std::to_string(cols) + ") in " + unit;
  if (py::isinstance<py::array>(obj)) {
    const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u')
      throw py::value_error(
          want + ", not of dtype " +
          static_cast<std::string>(py::str(py::reinterpret_borrow<py::array>(obj).dtype())));
  }
  c_array a = c_array::ensure(obj);
  if (!a) throw py::value_error(want + "; this value cannot be converted to float64");
  if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
    throw py::value_error(want + ", not of shape " + shape_text(a));
  return a;
}

// A NumPy array that owns the vector's storage (no copy).
py::array_t<double> to_numpy(std::vector<double>&& v, std::vector<py::ssize_t> shape) {
  auto* owner = new std::vector<double>(std::move(v));
  py::capsule free_it(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  return py::array_t<double>(std::move(shape), owner->data(), free_it);
}

struct py_result {
  double energy = 0;
  py::array_t<double> forces;
  py::object hessian = py::none();
  std::vector<std::string> warnings;
};

// One library calculator. Its work arrays are reused from call to call, so
// two Python threads sharing it take turns (the lock is taken without the GIL).
class py_calculator {
 public:
  explicit py_calculator(const tb::options& o) : calc_(o) {}

  py_result evaluate(py::handle elements, py::handle positions, bool hessian) {
    const element_list e = to_elements(elements);
    const auto n = static_cast<py::ssize_t>(e.size());
    std::optional<c_array> p;
    if (n > 0) p = to_doubles(positions, "positions", n, 3, "Angstrom");
    const tb::molecule m =
        e.molecule(p ? std::span<const double>(p->data(), static_cast<std::size_t>(p->size()))
                     : std::span<const double>());
    tb::result r;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> lock(mutex_);
      r = hessian ? calc_.evaluate_with_hessian(m) : calc_.evaluate(m);
    }
    py_result out;
    out.energy = r.energy;
    out.forces = to_numpy(std::move(r.forces), {n, 3});
    if (hessian) out.hessian = to_numpy(std::move(r.hessian), {3 * n, 3 * n});
    out.warnings = std::move(r.warnings);
    return out;
  }

  std::size_t memory_needed(py::handle elements, bool hessian) const {
    const element_list e = to_elements(elements);
    // Only the elements count: a molecule of them all at one place would be
    // refused, so each stands apart on a line.
    std::vector<double> xyz(3 * e.size(), 0.0);
    for (std::size_t i = 0; i < e.size(); ++i) xyz[3 * i] = static_cast<double>(i);
    return calc_.memory_needed(e.molecule(xyz), hessian);
  }

  const tb::options& settings() const { return calc_.settings(); }

 private:
  tb::calculator calc_;
  std::mutex mutex_;
};

py_calculator* make_calculator(std::optional<std::string> method, std::optional<std::string> solver,
                               std::optional<int> threads, std::optional<int> lapack_threads) {
  tb::options o;  // the library's defaults where none is given
  if (method) o.forces = method_of(*method);
  if (solver) o.solver = solver_of(*solver);
  if (threads) o.threads = *threads;
  if (lapack_threads) o.lapack_threads = *lapack_threads;
  return new py_calculator(o);
}

struct py_vibrations {
  py::array_t<double> wavenumbers;
  py::array_t<bool> rigid;
  py::array_t<double> modes;
  double zero_point_energy = 0;
  std::string molden;
};

py_vibrations analyse(py::handle elements, py::handle positions, py::handle hessian) {
  const element_list e = to_elements(elements);
  const auto n = static_cast<py::ssize_t>(e.size());
  if (n == 0) throw py::value_error("the molecule has no atoms");
  const c_array p = to_doubles(positions, "positions", n, 3, "Angstrom");
  const c_array h = to_doubles(hessian, "hessian", 3 * n, 3 * n, "eV/Angstrom^2");
  const tb::molecule m =
      e.molecule(std::span<const double>(p.data(), static_cast<std::size_t>(p.size())));
  tb::vibrations v;
  {
    py::gil_scoped_release unlocked;
    v = tb::analyse_vibrations(
        m, std::span<const double>(h.data(), static_cast<std::size_t>(h.size())));
  }
  py_vibrations out;
  out.wavenumbers = to_numpy(std::move(v.wavenumbers), {3 * n});
  out.rigid = py::array_t<bool>(3 * n);
  for (py::ssize_t k = 0; k < 3 * n; ++k)
    out.rigid.mutable_data()[k] = v.rigid[static_cast<std::size_t>(k)];
  out.modes = to_numpy(std::move(v.modes), {3 * n, n, 3});
  out.zero_point_energy = v.zero_point_energy;
  out.molden = std::move(v.molden);
  return out;
}

struct py_xyz {
  std::vector<std::string> symbols;
  py::array_t<double> positions;
  std::string title;
  std::vector<std::string> warnings;
};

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

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The tight-binding model of molecules of H, C, N and O (the compiled part of tbrelax).\n"
      "Units: Angstrom, eV, eV/Angstrom, eV/Angstrom^2, cm^-1.";

  // A result that is not a number: a RuntimeError of its own, so that the
  // ASE calculator can tell it from other failures.
  static py::exception<tb::not_finite_error> not_finite(m, "NotFiniteError", PyExc_RuntimeError);
  not_finite.attr("__doc__") =
      "An energy, force or Hessian that came out NaN or infinite (a RuntimeError).";

  // Translators registered later are tried first: the most specific kinds last.
  py::register_exception_translator([](std::exception_ptr p) {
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

  py::class_<py_result>(m, "Result",
                        "One evaluation: energy (eV, from the separated atoms), forces (N x 3, "
                        "eV/Angstrom), hessian (3N x 3N, eV/Angstrom^2, or None unless asked "
                        "for) and the warnings of the library (list of str).")
      .def_readonly("energy", &py_result::energy, "Binding energy in eV (negative when bound).")
      .def_readonly("forces", &py_result::forces,
                    "Forces, N x 3, eV/Angstrom (minus the gradient).")
      .def_readonly("hessian", &py_result::hessian,
                    "Hessian, 3N x 3N, eV/Angstrom^2 (x, y, z of atom 0, then atom 1, ...), "
                    "or None.")
      .def_readonly("warnings", &py_result::warnings,
                    "What the evaluation found and went on from (atoms far too close).")
      .def("__repr__", [](const py_result& r) {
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
      "library's default. The work arrays are kept between calls while the number of\n"
      "orbitals stays.")
      .def(py::init(&make_calculator), py::arg("method") = py::none(),
           py::arg("solver") = py::none(), py::arg("threads") = py::none(),
           py::arg("lapack_threads") = py::none())
      .def("evaluate", &py_calculator::evaluate, py::arg("elements"), py::arg("positions"),
           py::kw_only(), py::arg("hessian") = false,
           "Energy (eV) and forces (N x 3, eV/Angstrom) of a molecule, and with hessian=True\n"
           "its Hessian (3N x 3N, eV/Angstrom^2, 6N more force evaluations).\n\n"
           "elements: N symbols (\"H\", \"C\", \"N\", \"O\") or atomic numbers; positions: N x 3\n"
           "in Angstrom. Raises ValueError for a molecule the model cannot take, NotFiniteError\n"
           "(a RuntimeError) for an energy, force or Hessian that is not finite, RuntimeError\n"
           "when an eigensolver does not converge.")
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
      .def("__repr__", [](const py_calculator& c) {
        return std::string("<tbrelax.Calculator method=") + name_of(c.settings().forces) +
               " solver=" + name_of(c.settings().solver) +
               " threads=" + std::to_string(c.settings().threads) + ">";
      });

  py::class_<py_vibrations>(m, "Vibrations",
                            "Harmonic vibrations: wavenumbers (3N, cm^-1, ascending, imaginary "
                            "as negative), rigid (3N bools: translation or rotation), modes "
                            "(3N x N x 3: mode k's Cartesian displacements, unit length), "
                            "zero_point_energy (eV) and molden (the Molden text).")
      .def_readonly("wavenumbers", &py_vibrations::wavenumbers)
      .def_readonly("rigid", &py_vibrations::rigid)
      .def_readonly("modes", &py_vibrations::modes)
      .def_readonly("zero_point_energy", &py_vibrations::zero_point_energy)
      .def_readonly("molden", &py_vibrations::molden);

  m.def("vibrations", &analyse, py::arg("elements"), py::arg("positions"), py::arg("hessian"),
        "The harmonic analysis of a Hessian (3N x 3N, eV/Angstrom^2) at the positions (N x 3,\n"
        "Angstrom), as tbfreq does it: masses H 1, C 12, N 14, O 16 u; the rigid translations\n"
        "and rotations told apart.");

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
        if (atoms <= 0)
          throw py::value_error("atoms must be 1 or more, not " + std::to_string(atoms));
        return tb::binding_energy_per_atom(energy, static_cast<std::size_t>(atoms));
      },
      py::arg("energy"), py::arg("atoms"),
      "What tbrelax writes to output.xyz, in eV per atom: -energy / atoms - 0.05671.");

  m.attr("DEFAULT_OPTIONS") = options_dict(tb::options{});
  m.attr("PROGRAMS_METHOD") = options_dict(tb::programs_method());
  m.attr("__version__") = TBRELAX_VERSION;
}
