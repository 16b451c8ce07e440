#include "io/records.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/errors.hpp"

namespace tb {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

std::string shown(const std::string& text) {
  // Keep messages one readable line, whatever the file holds.
  std::string s;
  for (char c : text.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    s += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  if (text.size() > 40) s += "...";
  return s;
}

[[noreturn]] void bad_value(const record_file& f, const item& v, const char* what,
                            const char* why) {
  throw run_error(exit_input_file, f.name() + " line " + std::to_string(v.line) + ": \"" +
                                       shown(v.text) + "\" " + why + " (" + what + ")");
}

}  // namespace

record_file::record_file(const std::string& path) : name_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw run_error(exit_input_file, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw run_error(exit_input_file, "cannot read " + path + ": it is a directory");
  }
  std::string contents;
  char buf[1 << 16];
  for (;;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k == 0) break;
    if (k < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw run_error(exit_input_file, "cannot read " + path + ": " + std::strerror(err));
    }
    contents.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  split(contents);
}

record_file::record_file(const std::string& name, const std::string& contents) : name_(name) {
  split(contents);
}

void record_file::split(const std::string& contents) {
  std::size_t start = 0;
  // A UTF-8 byte-order mark written by some editors is not part of the count.
  if (contents.rfind("\xEF\xBB\xBF", 0) == 0) start = 3;
  std::string cur;
  for (std::size_t i = start; i < contents.size(); ++i) {
    const char c = contents[i];
    if (c == '\n' || c == '\r') {
      lines_.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines_.push_back(std::move(cur));
}

bool record_file::read(int count, std::vector<item>& out) {
  out.clear();
  std::size_t ln = next_;
  std::size_t col = 0;
  bool slashed = false;
  while (static_cast<int>(out.size()) < count) {
    item v;
    if (slashed) {
      v.line = static_cast<int>(ln) + 1;
      out.push_back(v);
      continue;
    }
    // Find the start of the next value, going on to later lines if needed.
    for (;;) {
      if (ln >= lines_.size()) {
        last_line_ = static_cast<int>(lines_.size());
        next_ = lines_.size();
        return false;
      }
      const std::string& s = lines_[ln];
      while (col < s.size() && is_blank(s[col])) ++col;
      if (col < s.size()) break;
      ++ln;
      col = 0;
    }
    const std::string& s = lines_[ln];
    v.line = static_cast<int>(ln) + 1;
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
      while (col < s.size() && !ends_value(s[col])) v.text += s[col++];
    }
    // One comma after the value (blanks around it allowed) is its separator.
    while (col < s.size() && is_blank(s[col])) ++col;
    if (col < s.size() && s[col] == ',') ++col;
    out.push_back(std::move(v));
  }
  last_line_ = static_cast<int>(ln) + 1;
  next_ = ln + 1;  // the rest of the last line used is ignored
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
