/*
 * Splits an electron count into doubly and singly occupied orbitals, or throws an input error
 * whose message carries the offending numbers. The checks run in order, each relying on the
 * earlier ones, and the split is computed only after they pass.
 */
#include "electronic/occupation.hpp"

#include <string>

#include "tbrelax/errors.hpp"

namespace tb {

namespace {

// Adds the plural s unless n is 1: "1 pair", "0 pairs".
std::string count(int n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

occupation fill_occupations(int orbitals, int electrons, int unpaired) {
  // The sentinel must be replaced before the checks, which would otherwise take it for a real
  // count.
  if (unpaired == fewest_unpaired) unpaired = electrons % 2 != 0 ? 1 : 0;
  // Zero electrons in zero orbitals passes and gives an empty occupation.
  if (electrons < 0 || (electrons == 0 && orbitals > 0))
    throw input_error("no electrons are left to occupy the orbitals");
  if (electrons > 2 * orbitals)
    throw input_error(count(electrons, "electron") + " do not fit in " +
                      count(orbitals, "orbital") +
                      (orbitals == 1 ? ", which holds at most " : ", which hold at most ") +
                      std::to_string(2 * orbitals));
  if (unpaired < 0)
    throw input_error("the number of unpaired electrons must be 0 or more, not " +
                      std::to_string(unpaired));
  if (unpaired > electrons)
    throw input_error(count(unpaired, "unpaired electron") + " but only " +
                      count(electrons, "electron"));
  if ((electrons - unpaired) % 2 != 0)
    throw input_error(count(electrons, "electron") + " cannot have " +
                      count(unpaired, "unpaired electron") + ": an " +
                      (electrons % 2 != 0 ? "odd" : "even") + " count of electrons has an " +
                      (electrons % 2 != 0 ? "odd" : "even") + " number of unpaired ones");
  // The parity check makes this division exact: 8 electrons with 2 unpaired give 3 pairs and 2
  // singles.
  const occupation occ{(electrons - unpaired) / 2, unpaired};
  // Still needed after the capacity check: those 8 electrons fit in 4 orbitals as pairs, but 3 + 2
  // needs 5.
  if (occ.occupied() > orbitals)
    throw input_error(count(occ.doubly, "pair") + " and " + count(unpaired, "unpaired electron") +
                      " need " + count(occ.occupied(), "orbital") + "; the molecule has " +
                      std::to_string(orbitals));
  return occ;
}

}  // namespace tb
