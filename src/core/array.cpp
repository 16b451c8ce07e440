/*
 * Supplies the raw storage behind the one-based arrays and raises their errors. Memory comes from
 * malloc, so it must go back through free_deleter and not through delete.
 */
#include "core/array.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace tb::detail {

void* obtain(const char* name, std::int64_t count, std::size_t elem) {
  // At least one element, so that an allocated array of size 0 is still "allocated".
  const std::int64_t c = count < 1 ? 1 : count;
  // Divides instead of multiplying, as the product could wrap to a small size and pass. With a
  // 64-bit size_t and 8-byte elements the largest count is 2^61 - 1.
  if (static_cast<std::uint64_t>(c) > std::numeric_limits<std::size_t>::max() / elem)
    throw memory_error("the size of array " + std::string(name) + " (" + std::to_string(count) +
                       " elements of " + std::to_string(elem) + " bytes) does not fit");
  const std::size_t bytes = static_cast<std::size_t>(c) * elem;
  void* p = std::malloc(bytes);
  if (!p)
    throw memory_error("out of memory: cannot allocate array " + std::string(name) + " of " +
                       std::to_string(bytes) + " bytes");
  return p;
}

void free_deleter::operator()(void* p) const noexcept { std::free(p); }

void bounds_failure(const char* name, std::int64_t i, std::int64_t j, std::int64_t m,
                    std::int64_t n) {
  // A column of 0 marks a vector access, reported as "(5) of 1..4"; a matrix gives "(5, 2) of 4 x
  // 3".
  std::string where = j == 0 ? "(" + std::to_string(i) + ") of 1.." + std::to_string(m)
                             : "(" + std::to_string(i) + ", " + std::to_string(j) + ") of " +
                                   std::to_string(m) + " x " + std::to_string(n);
  throw internal_error("index out of bounds: " + std::string(name) + where);
}

void state_failure(const char* name, const char* what) {
  throw internal_error("array " + std::string(name) + " " + what);
}

}  // namespace tb::detail
