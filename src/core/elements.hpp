// The four elements of the model: what every layer needs to know of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tb {

// Element codes held in at_type; they index the parameter tables from 1.
enum element_code : std::int32_t { el_h = 1, el_c = 2, el_n = 3, el_o = 4 };

struct element_info {
  std::int32_t code;
  int atomic_number;
  char symbol;
  double mass;           // u, whole numbers: what the programs' vibrational analysis weighs
  double standard_mass;  // u, the conventional atomic weight (as ASE's atomic_masses)
  int orbitals;          // 1s on H; 2s, 2px, 2py, 2pz on C, N, O
  int s_electrons;       // valence electrons of the free atom in its s orbital
  int p_electrons;       // and in its p orbitals
  int valence() const { return s_electrons + p_electrons; }
};

inline constexpr element_info elements[4] = {
    {el_h, 1, 'H', 1.0, 1.008, 1, 1, 0},
    {el_c, 6, 'C', 12.0, 12.011, 4, 2, 2},
    {el_n, 7, 'N', 14.0, 14.007, 4, 2, 3},
    {el_o, 8, 'O', 16.0, 15.999, 4, 2, 4},
};

// The element of a code 1..4.
inline const element_info& element_of(std::int32_t code) { return elements[code - 1]; }

inline int norb(std::int32_t code) { return element_of(code).orbitals; }

// The code of an element letter H, C, N, O (upper case), or 0.
inline std::int32_t code_of_letter(char c) {
  for (const element_info& e : elements)
    if (e.symbol == c) return e.code;
  return 0;
}

// The code of an element symbol spelled exactly "H", "C", "N" or "O", or 0.
inline std::int32_t code_of_symbol(std::string_view s) {
  return s.size() == 1 ? code_of_letter(s[0]) : 0;
}

// The other elements whose symbols begin with H, C, N or O.
struct other_element {
  std::string_view symbol, name;
};
inline constexpr other_element others_by_letter[] = {
    {"He", "helium"},      {"Hf", "hafnium"},  {"Hg", "mercury"},   {"Ho", "holmium"},
    {"Hs", "hassium"},     {"Ca", "calcium"},  {"Cd", "cadmium"},   {"Ce", "cerium"},
    {"Cf", "californium"}, {"Cl", "chlorine"}, {"Cm", "curium"},    {"Cn", "copernicium"},
    {"Co", "cobalt"},      {"Cr", "chromium"}, {"Cs", "caesium"},   {"Cu", "copper"},
    {"Na", "sodium"},      {"Nb", "niobium"},  {"Nd", "neodymium"}, {"Ne", "neon"},
    {"Nh", "nihonium"},    {"Ni", "nickel"},   {"No", "nobelium"},  {"Np", "neptunium"},
    {"Og", "oganesson"},   {"Os", "osmium"},
};

// The other element that a symbol read by its first letter would stand for:
// its letters up to the first that is not lower case ("Cl", "Cl1", "Na+")
// spell another element's symbol. None for a label ("C1", "CA", "HB2", "Hx").
inline const other_element* other_element_of(std::string_view symbol) {
  std::size_t k = 1;
  while (k < symbol.size() && symbol[k] >= 'a' && symbol[k] <= 'z') ++k;
  if (k < 2 || k > symbol.size()) return nullptr;
  for (const other_element& e : others_by_letter)
    if (e.symbol == symbol.substr(0, k)) return &e;
  return nullptr;
}

// The code of an atomic number 1, 6, 7 or 8, or 0.
inline std::int32_t code_of_atomic_number(int z) {
  for (const element_info& e : elements)
    if (e.atomic_number == z) return e.code;
  return 0;
}

}  // namespace tb
