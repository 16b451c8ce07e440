// Molecules for the tests: XYZ text from atoms and back, random
// displacements with fixed seeds, and a chain with every element and pair.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace tbtest {

struct atom {
  char el;
  double x, y, z;
};

inline std::string to_xyz(const std::vector<atom>& atoms, const std::string& title) {
  std::ostringstream o;
  o.precision(17);
  o << atoms.size() << "\n" << title << "\n";
  for (const atom& a : atoms) o << a.el << " " << a.x << " " << a.y << " " << a.z << "\n";
  return o.str();
}

inline std::vector<atom> parse_xyz(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  const int count = std::stoi(line);
  std::getline(in, line);
  std::vector<atom> atoms;
  for (int k = 0; k < count && std::getline(in, line); ++k) {
    std::istringstream ls(line);
    std::string el;
    atom a{};
    ls >> el >> a.x >> a.y >> a.z;
    a.el = el[0];
    atoms.push_back(a);
  }
  return atoms;
}

inline void perturb(std::vector<atom>& atoms, std::uint64_t seed, double amount) {
  std::mt19937_64 g(seed);
  for (atom& a : atoms) {
    a.x += amount * uniform(g);
    a.y += amount * uniform(g);
    a.z += amount * uniform(g);
  }
}

// A zigzag alkane C_m H_2m+2; every 7th carbon becomes N and every 5th O, so
// that all four elements and every pair kind appear.
inline std::vector<atom> hetero_chain(int m) {
  std::vector<atom> atoms;
  const double dx = 1.257, dy = 0.889, hy = 0.629, hz = 0.890;
  for (int i = 0; i < m; ++i) {
    const double x = i * dx, y = (i % 2) ? dy : 0.0, side = (i % 2) ? 1.0 : -1.0;
    const char el = i % 7 == 3 ? 'N' : i % 5 == 2 ? 'O' : 'C';
    atoms.push_back({el, x, y, 0.0});
    atoms.push_back({'H', x, y + side * hy, hz});
    atoms.push_back({'H', x, y + side * hy, -hz});
  }
  const double ye = ((m - 1) % 2) ? dy : 0.0;
  atoms.push_back({'H', -1.03, 0.36, 0.0});
  atoms.push_back({'H', (m - 1) * dx + 1.03, ye + (((m - 1) % 2) ? -0.36 : 0.36), 0.0});
  return atoms;
}

// The molecules of tests/data/molecules, whose results tests/data/regression.txt
// holds bit for bit.
inline const std::vector<std::string>& regression_molecules() {
  static const std::vector<std::string> names = {
      "h_atom",  "c_atom",        "n_atom",       "o_atom",  "h2",       "water",
      "methane", "ammonia",       "formaldehyde", "hcn",     "n2",       "o2",
      "n2o",     "hydroxylamine", "benzene",      "glycine", "tridecane"};
  return names;
}

inline std::string regression_molecule(const std::string& name) {
  return read_file(data_path("molecules/" + name + ".xyz"));
}

// Ions and open shells, moved off their symmetric geometries (fixed seeds)
// so that no level is degenerate by symmetry: the charge (electrons less
// than the valence electrons) and the unpaired electrons.
struct electronic_case {
  std::string name, xyz;
  int charge = 0, unpaired = -1;
};

inline std::vector<electronic_case> ions_and_open_shells() {
  const double t = 1.03 / std::sqrt(3.0);                 // N-H 1.03 Angstrom, tetrahedral
  const double a = 0.5 * 117.0 * M_PI / 180.0, r = 1.25;  // NO2-: O-N-O 117 degrees
  const struct {
    const char* name;
    std::vector<atom> atoms;
    int charge, unpaired;
  } cases[] = {
      {"nh4_cation",
       {{'N', 0, 0, 0}, {'H', t, t, t}, {'H', -t, -t, t}, {'H', -t, t, -t}, {'H', t, -t, -t}},
       1,
       -1},
      {"no2_anion",
       {{'N', 0, 0, 0},
        {'O', r * std::sin(a), 0, r * std::cos(a)},
        {'O', -r * std::sin(a), 0, r * std::cos(a)}},
       -1,
       -1},
      {"o2_triplet", {{'O', 0, 0, 0}, {'O', 0, 0, 1.21}}, 0, 2},
      {"ch3_doublet",
       {{'C', 0, 0, 0}, {'H', 1.08, 0, 0}, {'H', -0.54, 0.935, 0}, {'H', -0.54, -0.935, 0}},
       0,
       1},
      {"ch2_triplet", {{'C', 0, 0, 0}, {'H', 1.0, 0.4, 0}, {'H', -1.0, 0.4, 0}}, 0, 2},
      {"nh2_anion_triplet", {{'N', 0, 0, 0}, {'H', 0.8, 0.6, 0}, {'H', -0.8, 0.6, 0}}, -1, 2},
  };
  std::vector<electronic_case> out;
  std::uint64_t seed = 501;
  for (const auto& c : cases) {
    std::vector<atom> atoms = c.atoms;
    perturb(atoms, seed++, 0.05);
    out.push_back({c.name, to_xyz(atoms, c.name), c.charge, c.unpaired});
  }
  return out;
}

// Short names in the test listings instead of the bytes of the value.
inline void PrintTo(const electronic_case& c, std::ostream* os) { *os << c.name; }

// Loads the case's molecule and sets its electrons as the calculator does.
inline void load_case(tb::state& s, const electronic_case& c) {
  load_molecule(s, c.xyz);
  s.el_count -= c.charge;
  s.unpaired = c.unpaired;
}

}  // namespace tbtest
