// Test helpers: a unique temporary folder (the fs-support one), environment variables set
// for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "fs-support-testing/temp_dir.hpp"

namespace kz::testing {

using TempDir = kz::fs_support::testing::TempDir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kz::testing
