// One-based, column-major arrays: the one array type of the program.
//
// Storage is obtained without initialising it, so a large array that nothing
// writes costs address space but no resident memory. Element (i, j) of a matrix
// with m rows sits at (i - 1) + (j - 1) * m, so loops read like the formulas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tbrelax/errors.hpp"

#if !defined(NDEBUG) || defined(TB_BOUNDS_CHECK)
#define TB_CHECK_BOUNDS 1
#endif

namespace tb {

namespace detail {
// Obtains n * elem bytes, uninitialised. Throws memory_error, naming the array
// and its size, when the size does not fit size_t or memory is exhausted.
void* obtain(const char* name, std::int64_t count, std::size_t elem);
[[noreturn]] void bounds_failure(const char* name, std::int64_t i, std::int64_t j, std::int64_t m,
                                 std::int64_t n);
[[noreturn]] void state_failure(const char* name, const char* what);

struct free_deleter {
  void operator()(void* p) const noexcept;
};
}  // namespace detail

// Vector of n elements indexed 1..n.
template <class T>
class vec {
 public:
  vec() = default;
  vec(const char* name, int n) { allocate(name, n); }

  // Allocates once; a second allocation of a live array is an error.
  void allocate(const char* name, int n) {
    if (p_) detail::state_failure(name, "is already allocated");
    name_ = name;
    p_.reset(static_cast<T*>(detail::obtain(name, n < 0 ? 0 : n, sizeof(T))));
    n_ = n < 0 ? 0 : n;
  }
  // Frees once; freeing an array that is not allocated is an error.
  void release(const char* name) {
    if (!p_) detail::state_failure(name, "is not allocated");
    p_.reset();
    n_ = 0;
  }
  void release_if_allocated() {
    p_.reset();
    n_ = 0;
  }
  bool allocated() const { return static_cast<bool>(p_); }
  int size() const { return n_; }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }

  T& operator()(int i) {
#ifdef TB_CHECK_BOUNDS
    if (i < 1 || i > n_) detail::bounds_failure(name_, i, 0, n_, 0);
#endif
    return p_.get()[i - 1];
  }
  const T& operator()(int i) const { return const_cast<vec&>(*this)(i); }

  void fill(T v) {
    for (int i = 0; i < n_; ++i) p_.get()[i] = v;
  }

 private:
  std::unique_ptr<T, detail::free_deleter> p_;
  int n_ = 0;
  const char* name_ = "";
};

// Matrix of m rows and n columns, column-major, indexed (1..m, 1..n); ld = m.
template <class T>
class mat {
 public:
  mat() = default;
  mat(const char* name, int m, int n) { allocate(name, m, n); }

  void allocate(const char* name, int m, int n) {
    if (p_) detail::state_failure(name, "is already allocated");
    name_ = name;
    const std::int64_t mm = m < 0 ? 0 : m, nn = n < 0 ? 0 : n;
    p_.reset(static_cast<T*>(detail::obtain(name, mm * nn, sizeof(T))));
    m_ = static_cast<int>(mm);
    n_ = static_cast<int>(nn);
  }
  void release(const char* name) {
    if (!p_) detail::state_failure(name, "is not allocated");
    p_.reset();
    m_ = n_ = 0;
  }
  void release_if_allocated() {
    p_.reset();
    m_ = n_ = 0;
  }
  bool allocated() const { return static_cast<bool>(p_); }
  int rows() const { return m_; }
  int cols() const { return n_; }
  int ld() const { return m_; }
  std::size_t count() const { return static_cast<std::size_t>(m_) * static_cast<std::size_t>(n_); }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  // Column j as a contiguous run of m elements (1-based j).
  T* col(int j) {
    return p_.get() + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m_);
  }
  const T* col(int j) const { return const_cast<mat&>(*this).col(j); }

  T& operator()(int i, int j) {
#ifdef TB_CHECK_BOUNDS
    if (i < 1 || i > m_ || j < 1 || j > n_) detail::bounds_failure(name_, i, j, m_, n_);
#endif
    return p_.get()[static_cast<std::size_t>(i - 1) +
                    static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m_)];
  }
  const T& operator()(int i, int j) const { return const_cast<mat&>(*this)(i, j); }

  void fill(T v) {
    const std::size_t c = count();
    for (std::size_t k = 0; k < c; ++k) p_.get()[k] = v;
  }

 private:
  std::unique_ptr<T, detail::free_deleter> p_;
  int m_ = 0, n_ = 0;
  const char* name_ = "";
};

using rvec = vec<double>;
using rmat = mat<double>;
using ivec = vec<std::int32_t>;

}  // namespace tb
