/*
 * Formats the geometry and energy as text and puts files in place by writing a temporary
 * neighbour, then renaming it over the target. The direct path stages and commits in one call. The
 * background path stages on a worker thread, which then waits for a single decision, shared under
 * a mutex, to commit or discard. Its failures are kept until finish() rethrows them, so a caller
 * learns of them only there.
 */
#include "io/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "io/console.hpp"
#include "io/format.hpp"
#include "tbrelax/errors.hpp"

namespace tb {

double binding_per_atom(double E, double n) { return -(E / n) - 0.05671; }

std::string output_text(const common_var& s, double E) {
  const int n = s.at_count;
  std::string t;
  // An atom line takes a blank, 60 characters of coordinates and a newline, plus the symbol; this
  // only sizes the buffer.
  t.reserve(static_cast<std::size_t>(n) * 63 + 200);
  t += i11(n) + "\n";
  t += " " + s.sssss + "\n";
  for (int i = 1; i <= n; ++i) {
    t += " ";
    t += element_of(s.at_type(i)).symbol;
    t += fortran_f(s.x(i), 20, 8) + fortran_f(s.y(i), 20, 8) + fortran_f(s.z(i), 20, 8) + "\n";
  }
  t += " \n";
  t += " Optimized molecular geometry is listed above\n";
  t += "Calculated binding energy is" + fortran_f(binding_per_atom(E, n), 6, 3) + " eV per atom\n";
  return t;
}

namespace {

[[noreturn]] void cannot_write(const std::string& path, int err) {
  throw output_error("cannot write " + path + ": " + std::strerror(err));
}

// umask can only be read by setting it; files may be staged on two threads at
// a time, and neither may read the other's momentary 0.
mode_t file_mode() {
  static std::mutex m;
  const std::lock_guard<std::mutex> lock(m);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0644.
  return 0666 & ~mask;
}

}  // namespace

void wri_crd(const common_var& s, const double& E, const std::string& path) {
  replace_file(path, output_text(s, E));
}

staged_file::staged_file(const std::string& path, const std::string& text) : path_(path) {
  const auto slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // For "out/a.xyz" base is 4 and the template "out/.a.xyz.XXXXXX"; mkstemp then overwrites the
  // X's in place, so tmp_ holds the real name.
  tmp_ = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  const int fd = ::mkstemp(tmp_.data());
  if (fd < 0) cannot_write(path, errno);
  // The destructor does not run when the constructor throws, so cleanup happens here; err is a
  // copy because close and unlink may change errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp_.c_str());
    cannot_write(path, err);
  };
  // mkstemp creates the file private to the user; give it the usual permissions.
  if (::fchmod(fd, file_mode()) != 0) fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t k = ::write(fd, text.data() + done, text.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // A write may accept only part of the text; the loop goes on from there.
    done += static_cast<std::size_t>(k);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    cannot_write(path, err);
  }
}

staged_file::~staged_file() {
  if (!committed_) ::unlink(tmp_.c_str());
}

void staged_file::commit() {
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    committed_ = true;  // nothing left to remove
    cannot_write(path_, err);
  }
  committed_ = true;
}

staged_in_background::staged_in_background(const std::string& path, std::string text)
    : path_(path), text_(std::move(text)) {
  try {
    thread_ = std::jthread([this] { run(); });
  } catch (const std::system_error&) {
    try {
      here_.emplace(path_, text_);
    } catch (...) {
      failed_ = std::current_exception();
    }
  }
}

void staged_in_background::commit() {
  if (!thread_.joinable()) {
    // Without a worker the rename happens here, and a failure is still held back for finish().
    if (here_ && !failed_) try {
        here_->commit();
      } catch (...) {
        failed_ = std::current_exception();
      }
    here_.reset();
  }
  decide(true);
}

void staged_in_background::finish() {
  decide(false);  // no effect after commit()
  // Joining first makes failed_ readable without the lock, since the worker can no longer write
  // it.
  if (thread_.joinable()) thread_.join();
  here_.reset();  // uncommitted: no file
  if (failed_) std::rethrow_exception(failed_);
}

void staged_in_background::run() {
  try {
    staged_file file(path_, text_);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a decision made before the wait began, whose notification would
    // otherwise be missed.
    decided_cv_.wait(lock, [&] { return decided_; });
    lock.unlock();
    if (commit_) file.commit();
  } catch (...) {
    failed_ = std::current_exception();
  }
}

void staged_in_background::decide(bool commit) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The first decision stands, so the later decide(false) of finish() or the destructor cannot
    // revoke a commit.
    if (decided_) return;
    decided_ = true;
    commit_ = commit;
  }
  decided_cv_.notify_one();
}

void replace_file(const std::string& path, const std::string& text) {
  staged_file(path, text).commit();
}

}  // namespace tb
