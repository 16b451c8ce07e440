// What the numerics find and go on from. The console programs write each
// finding as a line and wait for Enter; the library collects them as warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tb {

class diagnostics {
 public:
  virtual ~diagnostics() = default;
  // Eigenvalue k (1-based, ascending) of the overlap matrix is s_k <= 0: the
  // basis is linearly dependent there (atoms far too close). The caller goes
  // on with |s_k|.
  virtual void overlap_not_positive(int k, double s_k) = 0;
  // A distance was asked for with an atom number that is not an atom of the
  // molecule; the distance is NaN.
  virtual void atom_out_of_range(int atom) = 0;
  // The own eigensolver's QL iterations did not converge on eigenvalue k of
  // an order-n problem (`what`: "the overlap matrix", ...) of finite values:
  // from eigenvalue k on, the solution is undefined. The programs go on
  // without a word, as they always have; the library refuses the result.
  virtual void not_converged(std::string_view what, int k, int n) = 0;
  // Any other finding, as one sentence.
  virtual void note(std::string_view text) = 0;
};

// Collects every finding as a sentence, in order.
// Failures that leave no result (not_converged) are kept apart from them.
class warning_list final : public diagnostics {
 public:
  void overlap_not_positive(int k, double s_k) override;
  void atom_out_of_range(int atom) override;
  void not_converged(std::string_view what, int k, int n) override;
  void note(std::string_view text) override;

  std::vector<std::string> messages;
  std::vector<std::string> failures;
};

// Keeps every finding in order, to be told to another diagnostics later: the
// findings of work done on several threads reach the console in the order one
// thread would have made them.
class recorded_findings final : public diagnostics {
 public:
  void overlap_not_positive(int k, double s_k) override;
  void atom_out_of_range(int atom) override;
  void not_converged(std::string_view what, int k, int n) override;
  void note(std::string_view text) override;
  // Tells every finding, in order, to d.
  void replay(diagnostics& d) const;

 private:
  struct finding {
    int kind;  // 0 overlap, 1 atom, 2 note, 3 not converged
    int k, n;
    double value;
    std::string text;
  };
  std::vector<finding> found_;
};

}  // namespace tb
