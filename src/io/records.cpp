#include "io/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tbrelax/errors.hpp"

namespace tb {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

std::string shown(const std::string& text) {
  // Keep messages one readable line, whatever the file holds: control bytes
  // and bytes of binary files (or cut multi-byte characters) become '?'.
  std::string s;
  for (char c : text.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    s += (u < 0x20 || u >= 0x7f) ? '?' : c;
  }
  if (text.size() > 40) s += "...";
  return s;
}

[[noreturn]] void bad_value(const record_file& f, const item& v, const char* what,
                            const char* why) {
  throw file_error(f.name() + " line " + std::to_string(v.line) + ": \"" + shown(v.text) + "\" " +
                   why + " (" + what + ")");
}

}  // namespace

record_file::record_file(const std::string& path) : name_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw file_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw file_error("cannot read " + path + ": it is a directory");
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k == 0) break;
    if (k < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw file_error("cannot read " + path + ": " + std::strerror(err));
    }
    text_.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  // A UTF-8 byte-order mark written by some editors is not part of the count.
  if (text_.rfind("\xEF\xBB\xBF", 0) == 0) next_ = 3;
}

record_file::record_file(const std::string& name, const std::string& contents)
    : name_(name), text_(contents) {
  if (text_.rfind("\xEF\xBB\xBF", 0) == 0) next_ = 3;
}

bool record_file::line_at(std::size_t at, std::string_view& line, std::size_t& after) const {
  if (at >= text_.size()) return false;
  std::size_t end = text_.find_first_of("\r\n", at);
  if (end == std::string::npos) end = text_.size();
  line = std::string_view(text_).substr(at, end - at);
  after = end;
  if (after < text_.size()) {
    if (text_[after] == '\r' && after + 1 < text_.size() && text_[after + 1] == '\n') ++after;
    ++after;
  }
  return true;
}

bool record_file::read(int count, std::vector<item>& out) {
  out.clear();
  std::string_view s;     // the line being read
  std::size_t after = 0;  // offset of the line after it
  int ln = next_line_;    // its number
  bool have = line_at(next_, s, after);
  std::size_t col = 0;
  bool slashed = false;
  while (static_cast<int>(out.size()) < count) {
    item v;
    if (slashed) {
      v.line = ln;
      out.push_back(v);
      continue;
    }
    // Find the start of the next value, going on to later lines if needed.
    for (;;) {
      if (!have) {
        last_line_ = ln - 1;
        next_ = text_.size();
        next_line_ = ln;
        return false;
      }
      while (col < s.size() && is_blank(s[col])) ++col;
      if (col < s.size()) break;
      have = line_at(after, s, after);
      ++ln;
      col = 0;
    }
    v.line = ln;
    const char c = s[col];
    if (c == ',') {  // empty value; this comma is its separator
      ++col;
      out.push_back(v);
      continue;
    }
    if (c == '/') {  // the read ends here; the values not yet read stay empty
      slashed = true;
      out.push_back(v);
      continue;
    }
    v.present = true;
    if (c == '\'' || c == '"') {
      // Runs to the matching mark (a doubled mark stands for one), or to the end of the line.
      v.quoted = true;
      ++col;
      while (col < s.size()) {
        if (s[col] == c) {
          if (col + 1 < s.size() && s[col + 1] == c) {
            v.text += c;
            col += 2;
            continue;
          }
          ++col;
          break;
        }
        v.text += s[col++];
      }
    } else {
      const std::size_t start = col;
      while (col < s.size() && !ends_value(s[col])) ++col;
      v.text.assign(s.substr(start, col - start));
    }
    // One comma after the value (blanks around it allowed) is its separator.
    while (col < s.size() && is_blank(s[col])) ++col;
    if (col < s.size() && s[col] == ',') ++col;
    out.push_back(std::move(v));
  }
  last_line_ = ln;
  next_ = after;  // the rest of the last line used is ignored
  next_line_ = ln + 1;
  return true;
}

std::int32_t to_integer(const record_file& f, const item& v, const char* what) {
  if (!v.present) bad_value(f, v, what, "is empty: a value is missing");
  const std::string& t = v.text;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (v.quoted || i == t.size()) bad_value(f, v, what, "is not an integer");
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') bad_value(f, v, what, "is not an integer");
  errno = 0;
  const long long n = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE || n > INT32_MAX || n < INT32_MIN)
    bad_value(f, v, what, "does not fit a 32-bit integer");
  return static_cast<std::int32_t>(n);
}

double to_real(const record_file& f, const item& v, const char* what) {
  if (!v.present) bad_value(f, v, what, "is empty: a value is missing");
  // sign, digits with at most one point (at least one digit), then an optional
  // exponent introduced by E, e, D or d.
  const std::string& t = v.text;
  std::string norm;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) norm += t[i++];
  int digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      norm += c;
    } else if (c == '.' && !point) {
      point = true;
      norm += c;
    } else {
      break;
    }
  }
  bool ok = !v.quoted && digits > 0;
  if (ok && i < t.size()) {
    const char c = t[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
      norm += 'e';
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) norm += t[i++];
      int ed = 0;
      for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++ed) norm += t[i];
      ok = ed > 0;
    }
    ok = ok && i == t.size();
  }
  if (!ok) bad_value(f, v, what, "is not a number");
  const double r = std::strtod(norm.c_str(), nullptr);
  if (!std::isfinite(r)) bad_value(f, v, what, "is too large for a double");
  return r;
}

}  // namespace tb
