// Numbers as printf writes them, for the text files of the programs and the
// library. std::to_chars is defined to give printf's characters for the same
// format and precision, at a fraction of the cost of glibc's printf, whose
// conversions were a noticeable part of tbfreq's run on threads (the figures:
// docs/performance.md, Grains).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "core/parts.hpp"

namespace tb {

// Appends v as "%.<precision>g" writes it; precision 0 to 60, else
// std::invalid_argument.
void append_general(std::string& out, double v, int precision);

// Appends v as "%<width>.<precision>f" writes it (right-aligned, blanks
// before); precision 0 to 60.
void append_fixed(std::string& out, double v, int width, int precision);

// The text of items [0, count), append(text, begin, end) writing items
// [begin, end) to text: by parts on the pool (some `per_part` items or more
// a part), each part in a string of its own (strings side by side in one
// array share cache lines, which appending to them would pass between the
// cores), joined in order.
template <class Append>
std::string text_by_parts(thread_pool* pool, int count, int per_part, Append&& append) {
  const int parts = parts_worth(pool, count, per_part, count);
  std::vector<std::string> part(static_cast<std::size_t>(parts));
  auto format = [&](int k) {
    std::string text;
    append(text, equal_part_begin(count, parts, k), equal_part_begin(count, parts, k + 1));
    part[k] = std::move(text);
  };
  run_parts(pool, parts, format);
  std::size_t size = 0;
  for (const std::string& p : part) size += p.size();
  std::string text;
  text.reserve(size);
  for (const std::string& p : part) text += p;
  return text;
}

}  // namespace tb
