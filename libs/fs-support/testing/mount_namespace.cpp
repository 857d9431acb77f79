#include "fs-support-testing/mount_namespace.hpp"

#include <cstdio>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kz::fs_support::testing {

int run_in_mount_namespace(const std::function<int()>& body) {
  if (::geteuid() != 0) return kNoMountNamespace;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("private mount namespace");
      ::_exit(kNoMountNamespace);
    }
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 2;
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool mount_tmpfs(const char* source, const char* dir, bool read_only) {
  return ::mount(source, dir, "tmpfs", read_only ? MS_RDONLY : 0, "size=16m") == 0;
}

bool remount_read_only(const char* dir) {
  return ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace kz::fs_support::testing
