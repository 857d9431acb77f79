// The write observer the application installs: one log line per file mutation.
#pragma once

#include <optional>
#include <string>

#include "fs-support/write_gate.hpp"

namespace kz::fs_support {

class LogObserver final : public WriteObserver {
 public:
  static constexpr std::string_view kModule = "fs_support::write_gate::log_observer";

  // `target`: the log target of every line (bootstrap passes "fs_write"); `home`: the user's
  // home folder, written "$HOME" in paths.
  LogObserver(std::string target, std::optional<std::string> home)
      : target_(std::move(target)), home_(std::move(home)) {}

  void observe(const WriteEvent& event) override;

  // The path as text (invalid UTF-8 replaced) with every occurrence of the home folder
  // replaced by "$HOME".
  std::string redact_home_path(const fs::path& path) const;

  const std::string& target() const { return target_; }
  const std::optional<std::string>& home() const { return home_; }

 private:
  std::string target_;
  std::optional<std::string> home_;
};

}  // namespace kz::fs_support
