#include "core/diagnostics.hpp"

#include <cstdio>

namespace tb {

void warning_list::overlap_not_positive(int k, double s_k) {
  char buf[200];
  if (s_k == 0.0)
    std::snprintf(buf, sizeof buf,
                  "overlap matrix eigenvalue %d is 0: the basis is singular, so the energy is "
                  "not finite",
                  k);
  else
    std::snprintf(buf, sizeof buf,
                  "overlap matrix eigenvalue %d is %.17g, not positive: atoms are far too "
                  "close; the energy uses its magnitude",
                  k, s_k);
  messages.emplace_back(buf);
}

void warning_list::atom_out_of_range(int atom) {
  messages.emplace_back("a distance was asked for atom " + std::to_string(atom) +
                        ", which is not an atom of the molecule");
}

void warning_list::note(std::string_view text) { messages.emplace_back(text); }

}  // namespace tb
