// The shell's plugins the page can call as "plugin:<name>|<command>" (subject to the window's
// permission table): app, event, log, store, os, path, process and deep-link here; the others
// each in a header of their own (plugin_<name>.hpp) built from the same context.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/acl.hpp"
#include "desktop-shell/resources.hpp"
#include "desktop-shell/shell.hpp"

namespace kz::shell {

struct PluginContext {
  std::string product_name = "KelmoZib";
  std::string version;
  std::string identifier = "com.quorvan.kelmozib";
  std::filesystem::path data_dir;   // the application's data folder (stores live here)
  std::filesystem::path cache_dir;
  std::filesystem::path log_dir;
  std::filesystem::path home_dir;
  // Sends an event to the page (channel, JSON payload).
  std::function<void(std::string_view, std::string_view)> emit;
  std::function<void(int)> exit;
  std::function<void()> restart;
  // The window the plugins act on: null until the shell exists and again once it is gone.
  std::shared_ptr<std::atomic<Shell*>> shell = std::make_shared<std::atomic<Shell*>>(nullptr);
  // Objects the page holds by id, shared by every plugin (see resources.hpp).
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  // Whether an item of the open library names a file (see acl.hpp): such a file opens for the
  // page's file routes wherever it lies outside the system's own folders. Unset: none does.
  NamedFileCheck named_files;
};

// Deep links delivered to the application: URLs of the schemes it owns found among the
// arguments of a launch; the page reads the latest with "get_current" and hears each new
// batch as the event "deep-link://new-url".
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}
  // Picks the deep-link URLs out of `args`; announces them when there are any.
  std::vector<std::string> handle_args(const std::vector<std::string>& args,
                                       const std::function<void(std::string_view, std::string_view)>& emit);
  std::optional<std::vector<std::string>> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

Plugin app_plugin(const PluginContext& ctx);
Plugin event_plugin(const PluginContext& ctx);
Plugin log_plugin();
Plugin store_plugin(const PluginContext& ctx);
Plugin os_plugin();
// The user's language as the environment names it (LC_ALL, else LC_MESSAGES, else LANG) in
// the form "de-DE"; "en-US" when none is set or the first set one is C or POSIX.
std::string environment_locale();
Plugin path_plugin(const PluginContext& ctx);
Plugin process_plugin(const PluginContext& ctx);
Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links);

}  // namespace kz::shell
