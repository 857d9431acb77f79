// Test support: a private X server (Xvfb) for tests that open windows.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "desktop-shell/shell.hpp"

namespace kz::shell::testing {

class XvfbServer {
 public:
  // Starts Xvfb on a free display with one screen of `screen` ("<width>x<height>x<depth>")
  // and points DISPLAY at it; !ok() when Xvfb is missing.
  explicit XvfbServer(std::string screen = "1600x1000x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }
  // GTK keeps the first display a process opens: only the first server of a process is the
  // one windows open on.
  bool first_in_process() const { return first_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
  bool first_ = false;
};

// Runs a shell command and returns its standard output without its trailing newlines.
std::string run_capture(const std::string& command, int* status = nullptr);

// Runs `shell` on this (main) thread while `scenario` drives it from another thread, once
// the page has loaded; quits the shell when the scenario returns. False when the page never
// finished loading (the scenario is not run then).
bool drive(Shell& shell, const std::function<void(Shell&)>& scenario);

}  // namespace kz::shell::testing
