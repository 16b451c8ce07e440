// How the electrons of a molecule fill its orbitals: pairs from the lowest
// orbital up, then the unpaired electrons one to an orbital above the pairs.
// The energy, the densities and everything that reports occupations take
// them from here.
#pragma once

#include "core/state.hpp"

namespace tb {

struct occupation {
  int doubly = 0;  // orbitals 1 .. doubly hold two electrons each
  int singly = 0;  // the next `singly` orbitals hold one each

  int occupied() const { return doubly + singly; }
  int electrons() const { return 2 * doubly + singly; }
  // The electrons in orbital k (1-based): 2, 1 or 0.
  double of(int k) const { return k <= doubly ? 2.0 : k <= doubly + singly ? 1.0 : 0.0; }
};

// The occupation of `orbitals` orbitals by `electrons` electrons of which
// `unpaired` are unpaired (fewest_unpaired, core/state.hpp: 0 or 1 by
// parity). Throws
// input_error for what cannot be: no electrons in a molecule that has
// orbitals, more electrons than the orbitals hold, a negative count, more
// unpaired electrons than electrons or orbitals, a parity that does not fit.
occupation fill_occupations(int orbitals, int electrons, int unpaired = fewest_unpaired);

}  // namespace tb
