// What the LAPACK solver tests share: OpenBLAS on one thread, and a recorder
// of what a solver tells.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "linalg/blas.hpp"

namespace tbtest {

// The bits of a multi-threaded OpenBLAS may depend on the thread count.
class one_openblas_thread : public ::testing::Environment {
 public:
  void SetUp() override { openblas_set_num_threads(1); }
};
[[maybe_unused]] inline auto* const one_openblas_thread_env =
    ::testing::AddGlobalTestEnvironment(new one_openblas_thread);

// What a solver tells, in order; anything but an overlap finding fails.
class recorder final : public tb::diagnostics {
 public:
  std::vector<std::pair<int, double>> told;
  void overlap_not_positive(int k, double s_k) override { told.emplace_back(k, s_k); }
  void atom_out_of_range(int atom) override { ADD_FAILURE() << "atom_out_of_range " << atom; }
  void not_converged(std::string_view what, int k, int) override {
    ADD_FAILURE() << "not_converged " << what << " " << k;
  }
  void note(std::string_view text) override { ADD_FAILURE() << "note: " << text; }
};

}  // namespace tbtest
