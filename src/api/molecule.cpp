/*
 * Builds and validates the public molecule, from arrays or from xyz text, and derives its electron
 * count. The three constructors turn their input into known elements first, then bound the array
 * sizes, then check the coordinates, and last settle the charge; this order matters because each
 * later step reads the elements stored by the first. The setters validate before they assign, so a
 * refused value leaves the molecule as it was. Errors are raised as input_error with the atom,
 * charge or file name in the text, and the xyz readers reuse the same constructors and checks.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <tuple>

#include "api/sizes.hpp"
#include "core/elements.hpp"
#include "electronic/occupation.hpp"
#include "io/input.hpp"
#include "io/output.hpp"
#include "io/records.hpp"
#include "tbrelax/calculator.hpp"

namespace tb {

namespace {

std::int32_t code_of(element e) { return code_of_atomic_number(static_cast<int>(e)); }

std::string atom_name(std::size_t i, element e) {
  return "atom at index " + std::to_string(i) + " (" + element_of(code_of(e)).symbol + ")";
}

// The element of every entry, or input_error naming the first that is none.
std::vector<element> checked(std::span<const int> numbers) {
  std::vector<element> v;
  v.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::int32_t code = code_of_atomic_number(numbers[i]);
    if (code == 0)
      throw input_error("atom at index " + std::to_string(i) + ": atomic number " +
                        std::to_string(numbers[i]) +
                        " is not one of the model's elements H (1), C (6), N (7), O (8)");
    v.push_back(static_cast<element>(numbers[i]));
  }
  return v;
}

std::string not_an_element(std::string_view symbol) {
  return "element \"" + std::string(symbol) + "\" is not one of the model's elements H, C, N, O";
}

// Symbols are looked up in the element table and stored as the table's atomic number, so all input
// forms end in the same representation.
std::vector<element> checked(std::span<const std::string> symbols) {
  std::vector<element> v;
  v.reserve(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::int32_t code = code_of_symbol(symbols[i]);
    if (code == 0)
      throw input_error("atom at index " + std::to_string(i) + ": " + not_an_element(symbols[i]));
    v.push_back(static_cast<element>(element_of(code).atomic_number));
  }
  return v;
}

// An enum can hold a number that names none of its enumerators, so elements pass through the same
// test as plain atomic numbers.
std::vector<element> checked(std::span<const element> elements) {
  std::vector<int> numbers(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) numbers[i] = static_cast<int>(elements[i]);
  return checked(std::span<const int>(numbers));
}

// The checks build on each other: the count makes the indexing below valid, and finite coordinates
// give the sort a consistent order, which NaN would break.
void check_positions(const std::vector<element>& elements, std::span<const double> p) {
  const std::size_t n = elements.size();
  if (n == 0) throw input_error("the molecule has no atoms");
  if (p.size() != 3 * n)
    throw input_error("the positions hold " + std::to_string(p.size()) + " values; " +
                      std::to_string(n) + " atoms need " + std::to_string(3 * n) +
                      " (x, y, z of each)");
  static const char* const axis[3] = {"x", "y", "z"};
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a)
      if (!std::isfinite(p[3 * i + a]))
        throw input_error(atom_name(i, elements[i]) + ": its " + axis[a] + " coordinate is " +
                          std::to_string(p[3 * i + a]) + ", not a finite number");
  // Sorted by position, coincident atoms stand next to each other; of all such
  // pairs the one named is the first the programs' reader would name (the
  // lowest second index, then the lowest first).
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The index is the last part of the key, so atoms at equal positions come out in ascending index
  // order. The pair search relies on this.
  const auto key = [&](std::size_t i) {
    return std::tuple<double, double, double, std::size_t>(p[3 * i], p[3 * i + 1], p[3 * i + 2], i);
  };
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  // n stands for "no pair found", as it is larger than every valid index.
  std::size_t best_i = n, best_j = n;
  for (std::size_t k = 1; k < n; ++k) {
    // If atoms 1 and 4 coincide and atoms 2 and 3 coincide elsewhere, the pairs are (1, 4) and (2,
    // 3). The second wins because 3 is less than 4, whatever order the sort put the two places in.
    const std::size_t a = order[k - 1], b = order[k];
    if (p[3 * a] == p[3 * b] && p[3 * a + 1] == p[3 * b + 1] && p[3 * a + 2] == p[3 * b + 2]) {
      // Within a run of equal positions the indices ascend: a < b, and b is the
      // lowest second index of the run only at its start.
      if (k == 1 || !(p[3 * order[k - 2]] == p[3 * a] && p[3 * order[k - 2] + 1] == p[3 * a + 1] &&
                      p[3 * order[k - 2] + 2] == p[3 * a + 2]))
        if (b < best_j) best_i = a, best_j = b;
    }
  }
  if (best_j < n)
    throw input_error(atom_name(best_i, elements[best_i]) + " and " +
                      atom_name(best_j, elements[best_j]) +
                      " are at the same position; the model divides by their distance");
}

// Adds up the orbitals in 64 bits, so the sum itself cannot wrap before it is compared with the
// 32-bit limit.
void check_size(const std::vector<element>& elements) {
  std::int64_t n = 0;
  for (element e : elements) n += element_of(code_of(e)).orbitals;
  check_work_arrays(static_cast<std::int64_t>(elements.size()), n);
}

}  // namespace

std::string_view symbol(element e) {
  const std::int32_t code = code_of(e);
  if (code == 0)
    throw input_error("atomic number " + std::to_string(static_cast<int>(e)) +
                      " is not one of the model's elements H (1), C (6), N (7), O (8)");
  // A view of the single character inside the table entry, not a copy. It has a length of 1 and no
  // terminating null, so it must not be used as a C string.
  return {&element_of(code).symbol, 1};
}

element element_from_symbol(std::string_view symbol) {
  const std::int32_t code = code_of_symbol(symbol);
  if (code == 0) throw input_error(not_an_element(symbol));
  return static_cast<element>(element_of(code).atomic_number);
}

// The elements must be in place before set_positions, which compares the coordinate count with
// them. set_charge(0) comes last and fills in the electron and unpaired counts, which would
// otherwise stay unset.
molecule::molecule(std::span<const element> elements, std::span<const double> positions)
    : elements_(checked(elements)) {
  check_size(elements_);
  set_positions(positions);
  set_charge(0);
}

molecule::molecule(std::span<const std::string> symbols, std::span<const double> positions)
    : elements_(checked(symbols)) {
  check_size(elements_);
  set_positions(positions);
  set_charge(0);
}

molecule::molecule(std::span<const int> atomic_numbers, std::span<const double> positions)
    : elements_(checked(atomic_numbers)) {
  check_size(elements_);
  set_positions(positions);
  set_charge(0);
}

// Counts valence electrons and orbitals, removes the charge, and lets fill_occupations decide
// whether the electrons can be arranged as asked. With 8 valence electrons and 6 orbitals, charges
// from -4 (12 electrons) to +8 (none) pass the range test.
void molecule::set_charge(int charge, std::optional<int> unpaired) {
  std::int64_t valence = 0, orbitals = 0;
  for (element e : elements_)
    for (const element_info& info : tb::elements)
      if (info.atomic_number == static_cast<int>(e)) {
        valence += info.valence();
        orbitals += info.orbitals;
      }
  // In 64 bits: a charge near INT_MIN must not wrap into a plausible count.
  const std::int64_t electrons = valence - static_cast<std::int64_t>(charge);
  const auto plural = [](std::int64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  // Built before the tests so that every refusal below can open with the same charge and electron
  // count.
  const std::string context =
      "charge " + std::string(charge > 0 ? "+" : "") + std::to_string(charge) + " (" +
      plural(valence, "valence electron") + ", so " + plural(electrons, "electron") + ")" +
      (unpaired ? ", " + std::to_string(*unpaired) + " unpaired" : "") + ": ";
  // check_size has bounded the orbitals; an electron count beyond them is refused below.
  if (electrons > 2 * orbitals || electrons < 0)
    throw input_error(context + (electrons < 0 ? "no electrons are left to occupy the orbitals"
                                               : plural(electrons, "electron") + " do not fit in " +
                                                     plural(orbitals, "orbital")));
  if (unpaired && *unpaired < 0)
    throw input_error(context + "the number of unpaired electrons must be 0 or more");
  occupation occ;
  try {
    // Without a requested number of unpaired electrons, fewest_unpaired is passed in its place.
    occ = fill_occupations(static_cast<int>(orbitals), static_cast<int>(electrons),
                           unpaired ? *unpaired : fewest_unpaired);
  } catch (const input_error& e) {
    // Puts the charge and electron counts in front of the reason, which the inner message need not
    // contain.
    throw input_error(context + e.what());
  }
  // Reached after all tests have passed, so the three fields change together and agree with each
  // other.
  charge_ = charge;
  electrons_ = occ.electrons();
  unpaired_ = occ.singly;
}

// Takes coordinates for the existing atoms; their number cannot change here.
void molecule::set_positions(std::span<const double> positions) {
  check_positions(elements_, positions);
  positions_.assign(positions.begin(), positions.end());
}

namespace {

xyz_molecule_file from_file(record_file& f) {
  xyz_molecule m = read_molecule(f);
  std::vector<int> numbers;
  for (std::int32_t c : m.codes) numbers.push_back(element_of(c).atomic_number);
  // Tested here so that an empty file is reported under its name before a molecule is built.
  if (numbers.empty()) throw input_error(f.name() + ": the molecule has no atoms");
  try {
    return {molecule(std::span<const int>(numbers), m.xyz), m.title, m.warnings};
  } catch (const input_error& e) {
    // The constructor knows atom indices but not where they came from, so the file name is added
    // here.
    throw input_error(f.name() + ": " + e.what());
  }
}

}  // namespace

xyz_molecule_file read_xyz(const std::string& path) {
  record_file f(path);
  return from_file(f);
}

xyz_molecule_file parse_xyz(const std::string& text, const std::string& name) {
  record_file f(name, text);
  return from_file(f);
}

// The order is atom by atom, with s before px, py and pz. For O, H, H it gives s2, px, py, pz on
// atom 0, then s1 on atoms 1 and 2: six functions. Atom indices count from 0.
std::vector<basis_function> basis_of(std::span<const element> elements) {
  std::vector<basis_function> basis;
  for (std::size_t a = 0; a < elements.size(); ++a) {
    if (norb(code_of(elements[a])) == 1) {
      basis.push_back({a, orbital_shape::s1});
      continue;
    }
    for (orbital_shape o :
         {orbital_shape::s2, orbital_shape::px, orbital_shape::py, orbital_shape::pz})
      basis.push_back({a, o});
  }
  return basis;
}

double binding_energy_per_atom(double energy, std::size_t atoms) {
  return binding_per_atom(energy, static_cast<double>(atoms));
}

}  // namespace tb
