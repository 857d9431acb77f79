// Writes to a peer that hung up raise SIGPIPE on the writing thread when they cannot say
// MSG_NOSIGNAL (sendfile(2), a TLS stack writing with plain send()). While a guard lives the
// signal is held back on this thread, and one raised meanwhile is taken away when it ends, so
// the write fails with EPIPE as an error value instead of ending the process.
//
//   { http_mini::SigpipeGuard guard; ::sendfile(out, in, &offset, n); }
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace kz::http_mini {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (!was_pending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool blocked_ = false;
  bool was_pending_ = false;
};

}  // namespace kz::http_mini
