/*
 * Fills a model state from a public molecule: atomic numbers become element codes, and the arrays
 * are allocated before atoms and coordinates are stored.
 */
#include "api/model_state.hpp"

#include <cstdint>
#include <vector>

#include "core/elements.hpp"

namespace tb {

void set_up_molecule(common_var& s, const molecule& m, bool hessian_arrays) {
  std::vector<std::int32_t> codes;
  codes.reserve(m.size());
  for (element e : m.elements()) codes.push_back(code_of_atomic_number(static_cast<int>(e)));
  allocate_state(s, static_cast<std::int32_t>(m.size()), hessian_arrays);
  set_molecule(s, codes, m.positions());
}

}  // namespace tb
