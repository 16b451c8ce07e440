/*
 * Refuses molecules whose square work arrays could not be indexed or addressed, before any of them
 * is allocated.
 */
#include "api/sizes.hpp"

#include <cstdio>
#include <limits>
#include <string>

#include "tbrelax/errors.hpp"

namespace tb {

void check_work_arrays(std::int64_t atoms, std::int64_t orbitals) {
  const auto refuse = [&](const char* array, std::int64_t rows) {
    // Floating point, because rows * rows * 8 can exceed 64 bits for just those sizes that are
    // refused.
    const long double bytes = static_cast<long double>(rows) * rows * sizeof(double);
    char text[64];
    std::snprintf(text, sizeof text, "%.3Lg", bytes);
    throw memory_error("a molecule of " + std::to_string(atoms) + " atoms needs array " + array +
                       " of " + std::to_string(rows) + " x " + std::to_string(rows) + " doubles (" +
                       text + " bytes), which does not fit");
  };
  const std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
  const long double addressable = static_cast<long double>(std::numeric_limits<std::size_t>::max());
  // Tests limits, not free memory: on a 64-bit platform 3,000,000 rows need 7.2e13 bytes and still
  // pass.
  const auto fits = [&](std::int64_t rows) {
    return rows <= int_max && static_cast<long double>(rows) * rows * sizeof(double) <= addressable;
  };
  if (!fits(orbitals)) refuse("smat", orbitals);
  if (!fits(3 * atoms)) refuse("hess", 3 * atoms);
}

}  // namespace tb
