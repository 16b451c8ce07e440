/*
 * Evaluates one water molecule with the default options and prints its energy and the force on
 * each atom.
 */
#include <cstdio>
#include <tbrelax/calculator.hpp>

int main() {
  const std::vector<std::string> symbols = {"O", "H", "H"};
  const std::vector<double> xyz = {0, 0, 0, 0, 0, 0.9572, 0.9266, 0, -0.24};  // Angstrom
  tb::calculator calc;
  const tb::result r = calc.evaluate(tb::molecule(symbols, xyz));
  std::printf("energy %.6f eV\n", r.energy);
  // Forces lie row by row, so atom 2 takes elements 6, 7 and 8.
  for (std::size_t i = 0; i < symbols.size(); ++i)
    std::printf("%s %10.6f %10.6f %10.6f eV/A\n", symbols[i].c_str(), r.forces[3 * i],
                r.forces[3 * i + 1], r.forces[3 * i + 2]);
}
