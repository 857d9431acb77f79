// A process that has run out of descriptors, as a test makes it: the descriptor limit lowered and
// every descriptor left under it taken, until the object lets them go. Descriptors the test needs
// meanwhile (a client socket) are made before.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kz::testing {

class FullDescriptorTable {
 public:
  // Lowers the process's descriptor limit to `limit` (a number it may lower it to again and again)
  // and takes every descriptor left.
  explicit FullDescriptorTable(rlim_t limit = 256) {
    limited_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
    if (limited_) {
      rlimit low = old_;
      low.rlim_cur = limit;
      limited_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    full_ = limited_ && fill();
  }
  ~FullDescriptorTable() { release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // Whether the table was full once made: the limit lowered, and the last descriptor asked for
  // refused for it.
  bool full() const { return full_; }

  // Takes the descriptors freed since; answers whether the table is full again.
  bool fill() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return errno == EMFILE;
  }

  // Puts the limit back first (so that whoever waits for descriptors finds room for all it needs
  // at once), then lets the descriptors go.
  void release() {
    if (limited_) (void)::setrlimit(RLIMIT_NOFILE, &old_);
    limited_ = false;
    for (int fd : taken_) ::close(fd);
    taken_.clear();
  }

 private:
  rlimit old_{};
  bool limited_ = false;
  bool full_ = false;
  std::vector<int> taken_;
};

}  // namespace kz::testing
