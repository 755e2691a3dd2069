#pragma once
// File permission helpers for tests: a scoped umask and a path's mode bits.

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace lk::test {

// Sets the umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : _previous(::umask(mask)) {}
  ~Umask() { ::umask(_previous); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t _previous;
};

// The permission bits of a path; 0 when it cannot be read.
inline unsigned modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace lk::test
