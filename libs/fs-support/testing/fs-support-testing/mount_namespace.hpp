// Runs test code in a child process with a private mount namespace, where it may mount
// tmpfs folders without touching the machine's mount table.
#pragma once

#include <functional>

namespace kz::fs_support::testing {

// Exit code of a child that could not get a private mount namespace.
inline constexpr int kNoMountNamespace = 77;

// Forks; the child unshares its mount namespace, makes "/" private and runs `body`, whose
// answer becomes its exit code (0 = passed; report details on stderr). Answers the child's
// exit code, kNoMountNamespace when not root or unsharing failed, -1 when it died otherwise.
int run_in_mount_namespace(const std::function<int()>& body);

// mount -t tmpfs <source> <dir> [read-only]; true on success.
bool mount_tmpfs(const char* source, const char* dir, bool read_only = false);
// Remounts a mounted folder read-only.
bool remount_read_only(const char* dir);

}  // namespace kz::fs_support::testing
