// Molecules for the tests: XYZ text from atoms and back, random
// displacements with fixed seeds, and a chain with every element and pair.
#pragma once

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

}  // namespace tbtest
