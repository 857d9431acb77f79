/*
 * Lets a test end a process in the middle of its file work and look at what is left. An observer
 * kills its own process at a chosen write event, while run_test_in_child starts this same test
 * binary again with a filter and one environment variable, waits within a limit and sorts the
 * ending.
 */
#include "fs-support-testing/crash_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace kz::fs_support::testing {

void KillAfterWrites::observe(const WriteEvent& event) {
  if (counting_ == Counting::Completed && event.outcome != WriteOutcome::Done) return;
  // SIGKILL cannot be caught, so no destructor or cleanup runs.
  if (++seen_ == n_) ::kill(::getpid(), SIGKILL);
}

ChildEnd run_test_in_child(std::string_view gtest_filter, std::string_view variable, std::string_view value,
                           std::chrono::seconds limit) {
  const std::string prefix = std::string(variable) + "=";
  std::vector<std::string> env_texts{prefix + std::string(value)};
  for (char** e = environ; *e; ++e) {
    // Drops an inherited value, so the variable occurs once.
    if (!std::string_view(*e).starts_with(prefix)) env_texts.emplace_back(*e);
  }
  std::vector<char*> envp;
  // Pointers are taken only when the list is complete, since growth could move the texts.
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(gtest_filter);
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()); rc != 0) {
    ADD_FAILURE() << "cannot start the child: " << std::strerror(rc);
    return ChildEnd::Failed;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls without blocking so that the limit can be enforced.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child " << gtest_filter << " did not end in time";
      return ChildEnd::Failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by another signal counts as a failure.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::Killed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Exited;
  ADD_FAILURE() << "the child " << gtest_filter << " ended with status " << status;
  return ChildEnd::Failed;
}

}  // namespace kz::fs_support::testing
