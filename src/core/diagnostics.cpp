/*
 * Turns the numerics' findings into text, or holds them until they can be told to another
 * receiver. One class formats a sentence as each finding comes in and files it as a message or a
 * failure. The other stores a tagged record with the raw arguments, and its replay passes these on
 * to the matching method of the receiver, which does its own wording.
 */
#include "core/diagnostics.hpp"

#include <cstdio>

namespace tb {

void warning_list::overlap_not_positive(int k, double s_k) {
  char buf[200];
  // Negative zero compares equal to 0.0 and comes here too; a NaN would take the other branch.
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

void warning_list::not_converged(std::string_view what, int k, int n) {
  failures.push_back("the Householder/QL eigensolver did not converge on eigenvalue " +
                     std::to_string(k) + " of " + std::string(what) + " (order " +
                     std::to_string(n) + ") within 50 iterations");
}

void warning_list::note(std::string_view text) { messages.emplace_back(text); }

void recorded_findings::overlap_not_positive(int k, double s_k) {
  found_.push_back({0, k, 0, s_k, {}});
}
void recorded_findings::atom_out_of_range(int atom) { found_.push_back({1, atom, 0, 0.0, {}}); }
void recorded_findings::not_converged(std::string_view what, int k, int n) {
  found_.push_back({3, k, n, 0.0, std::string(what)});
}
void recorded_findings::note(std::string_view text) {
  found_.push_back({2, 0, 0, 0.0, std::string(text)});
}

// The records stay after a replay, so a second one tells them again. d must not be this same
// object, since its push_back would grow found_ during the loop.
void recorded_findings::replay(diagnostics& d) const {
  for (const finding& f : found_) {
    if (f.kind == 0) d.overlap_not_positive(f.k, f.value);
    if (f.kind == 1) d.atom_out_of_range(f.k);
    if (f.kind == 2) d.note(f.text);
    if (f.kind == 3) d.not_converged(f.text, f.k, f.n);
  }
}

}  // namespace tb
