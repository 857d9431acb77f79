// Runs the real executable's headless `invoke` verb from a test, with its own home folder.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace kz::testing {

struct InvokeResult {
  int status = -1;  // the exit status; -1 when it did not exit on its own
  std::string out;
  std::string err;
};

struct InvokeEnv {
  // HOME and XDG_RUNTIME_DIR of the child.
  std::filesystem::path home;
  // Taken out of the inherited environment, so the child finds its folders under `home` and no
  // session bus of the machine.
  std::vector<std::string> unset{"XDG_DATA_HOME", "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS"};
  // Set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> set;
};

namespace detail {
inline std::string read_all(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buf[8192];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}
}  // namespace detail

// Starts `exe invoke <command> <args>` (arguments passed as they are, no shell in between) with
// its standard output and error on the given descriptors; answers its process id, -1 when it
// could not be started.
inline pid_t spawn_invoke(const std::filesystem::path& exe, const InvokeEnv& env, std::string_view command,
                          std::string_view args, int out_fd, int err_fd) {
  std::vector<std::string> texts{"HOME=" + env.home.string(), "XDG_RUNTIME_DIR=" + env.home.string()};
  for (const auto& [name, value] : env.set) texts.push_back(name + "=" + value);
  auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "XDG_RUNTIME_DIR") return true;
    for (const auto& n : env.unset) if (name == n) return true;
    for (const auto& s : env.set) if (name == s.first) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!replaced(*e)) texts.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string(), verb = "invoke", command_text(command), args_text(args);
  char* argv[] = {exe_text.data(), verb.data(), command_text.data(), args_text.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(exe_text.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status of a started call; -1 when it did not exit on its own.
inline int wait_for_invoke(pid_t pid) {
  int raw = 0;
  if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) return WEXITSTATUS(raw);
  return -1;
}

// `exe invoke <command> <args>`, arguments passed as they are (no shell in between).
inline InvokeResult invoke_executable(const std::filesystem::path& exe, const InvokeEnv& env, std::string_view command,
                                      std::string_view args) {
  InvokeResult r;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    r.err = "no temporary file for the child's output";
    return r;
  }
  r.status = wait_for_invoke(spawn_invoke(exe, env, command, args, ::fileno(out), ::fileno(err)));
  r.out = detail::read_all(out);
  r.err = detail::read_all(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

}  // namespace kz::testing
