/*
 * Settles a requested vector width against the processor's AVX support.
 */
#include "linalg/simd.hpp"

namespace tb {

int simd_width(int requested) {
#if TB_HAVE_AVX_KERNELS
  static const bool avx = __builtin_cpu_supports("avx");
#else
  constexpr bool avx = false;
#endif
  if (requested == 0) return avx ? 4 : 2;
  // Any other request, even 8, gives 2.
  return requested == 4 && avx ? 4 : 2;
}

}  // namespace tb
