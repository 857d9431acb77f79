#include "desktop-shell/plugin_opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop-shell/acl.hpp"
#include "fs-support/volume.hpp"
#include "observability/log.hpp"
#include "plugin_support.hpp"
#include "util-common/start_limits.hpp"

namespace kz::shell {
namespace opener_plugin_detail {

namespace fs = std::filesystem;
using namespace plugin_support;

constexpr const char* kTarget = "desktop_shell::opener";
constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

std::string take_error(GError* error, const char* fallback) {
  std::string m = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return m;
}

std::string file_uri(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

// Run in a started program's process before its exec: it gets the descriptor limit this program
// started with, not the one it raised for itself.
void restore_limits_in_child(gpointer) { (void)util::restore_start_limits(); }

// Starts `app` on `uris` as this program's child with the limits this program started with; an
// application started by the desktop's own service is no child of this program.
bool launch_app(GAppInfo* app, GList* uris, GError** error) {
  if (G_IS_DESKTOP_APP_INFO(app)) {
    return g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(app), uris, nullptr, G_SPAWN_SEARCH_PATH,
                                                     &restore_limits_in_child, nullptr, nullptr, nullptr, error);
  }
  return g_app_info_launch_uris(app, uris, nullptr, error);
}

// The desktop's default application for `uri`: a local file's by its content type, anything
// else's by its scheme. None when there is none (or the file cannot be read).
GAppInfo* default_app_for(const std::string& uri) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  GAppInfo* app = nullptr;
  if (g_file_is_native(file)) {
    if (GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                            nullptr, nullptr)) {
      if (const char* type = g_file_info_get_content_type(info)) app = g_app_info_get_default_for_type(type, FALSE);
      g_object_unref(info);
    }
  } else if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  g_object_unref(file);
  return app;
}

// Starts xdg-open with the one argument: no shell, standard streams to /dev/null, reaped by GLib.
std::expected<void, std::string> xdg_open(const std::string& target) {
  if (::access(kXdgOpen, X_OK) != 0) return std::unexpected(std::string("xdg-open is not installed"));
  const char* argv[] = {kXdgOpen, target.c_str(), nullptr};
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES);
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, &restore_limits_in_child, nullptr, nullptr,
                     &error))
    return std::unexpected(take_error(error, "xdg-open could not be started"));
  return {};
}

// The desktop's default application for `uri` (its scheme, or a file's content type).
std::expected<void, std::string> launch_default(const std::string& uri, const std::string& shown) {
  GError* error = nullptr;
  if (GAppInfo* app = default_app_for(uri)) {
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    const bool launched = launch_app(app, &uris, &error);
    g_object_unref(app);
    if (launched) return {};
  } else {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no default application");
  }
  std::string why = take_error(error, "no default application");
  if (auto fallback = xdg_open(uri); fallback) return {};
  return std::unexpected("no application opens " + shown + ": " + why);
}

GDBusConnection* session_bus(std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) *why = take_error(error, "no session bus");
  return bus;
}

// org.freedesktop.FileManager1 <method>(uris, startup id), waiting at most `wait` for its answer.
std::expected<void, std::string> file_manager_call(const char* method, const std::vector<std::string>& uris,
                                                   std::chrono::milliseconds wait) {
  std::string why;
  GDBusConnection* bus = session_bus(&why);
  if (!bus) return std::unexpected(why);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&list, "s", u.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", method,
                                                g_variant_new("(ass)", &list, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(std::clamp<int64_t>(wait.count(), 1, G_MAXINT)),
                                                nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(take_error(error, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> open_in_file_manager(const std::string& url, std::chrono::milliseconds wait) {
  if (file_manager_call("ShowFolders", {url}, wait)) return {};
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (!app) {
    if (xdg_open(url)) return {};
    return std::unexpected("no file manager to open " + url);
  }
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* error = nullptr;
  const bool ok = launch_app(app, &uris, &error);
  g_object_unref(app);
  if (!ok) return std::unexpected("the file manager could not open " + url + ": " + take_error(error, "failed"));
  return {};
}

std::expected<fs::path, std::string> existing_in_scope(const PathScope& scope, const fs::path& p) {
  auto resolved = scope.resolve(p);
  if (!resolved) return resolved;
  std::error_code ec;
  if (!fs::exists(*resolved, ec)) return std::unexpected("no such file or folder: " + p.native());
  return resolved;
}

// A path an item of the open library names is the library's to answer for (see
// `PathScope::resolve`): "item file not on this computer: <path>: <why>", "item file refused:
// <path>: <why>". Any other path opens when the scope holds it.
std::expected<fs::path, std::string> openable(const PathScope& scope, const fs::path& p) {
  return existing_in_scope(scope, p);
}

Result refuse_with(const json& a) {
  if (auto w = a.find("with"); w != a.end() && !w->is_null())
    return std::unexpected(std::string("opening with a named application is not supported"));
  return "null";
}

// The commands' work, each on a thread of the application's pool (or one of its own without
// one): a desktop that is slow to answer holds up only the call that asked it. Shared by the
// commands and by the work still under way, so it outlives the plugin while some runs.
class LaunchLane : public std::enable_shared_from_this<LaunchLane> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  LaunchLane(size_t limit, Spawn spawn) : limit_(limit == 0 ? 1 : limit), spawn_(std::move(spawn)) {}

  // Runs `work` and answers `done` with its result once it has finished; refuses at once when
  // the limit's worth of earlier work has not finished yet.
  void run(std::function<Result()> work, PluginDone done) {
    {
      std::lock_guard lock(mu_);
      if (running_ < limit_) {
        ++running_;
      } else {
        work = nullptr;
      }
    }
    if (!work) {
      done(std::unexpected("the desktop is still busy with " + std::to_string(limit_) +
                           " earlier requests to open something"));
      return;
    }
    auto job = [self = shared_from_this(), work = std::move(work), done]() mutable {
      Result r = std::unexpected(std::string("the opener failed"));
      try {
        r = work();
      } catch (const std::exception& e) {
        r = std::unexpected(std::string("the opener failed: ") + e.what());
      } catch (...) {
        r = std::unexpected(std::string("the opener failed"));
      }
      work = nullptr;
      self->finished();
      done(std::move(r));
    };
    try {
      if (spawn_) {
        spawn_(std::move(job));
      } else {
        std::thread(std::move(job)).detach();
      }
    } catch (const std::system_error& e) {
      finished();
      done(std::unexpected(std::string("the opener could not start its work: ") + e.what()));
    }
  }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    --running_;
  }

  std::mutex mu_;
  size_t running_ = 0;
  const size_t limit_;
  const Spawn spawn_;
};

struct OpenerState {
  fs::path home;
  OpenerOptions options;
  std::shared_ptr<LaunchLane> lane;

  // The scope as it is now: the person's volumes are asked for at every call.
  PathScope scope() const {
    std::vector<std::string> volumes;
    if (options.volumes) volumes = options.volumes();
    PathScope scope = main_window_opener_scope(home, options.removable_roots, volumes, options.system_view);
    scope.set_named_files(options.named_files, home);
    return scope;
  }
};

}  // namespace opener_plugin_detail

std::expected<void, std::string> open_web_link(const std::string& url) {
  if (!is_web_link(url)) return std::unexpected(std::string("not a web link"));
  return opener_plugin_detail::launch_default(url, url);
}

Plugin opener_plugin(const PluginContext& ctx) { return opener_plugin(ctx, fs_support::volume_roots().removable); }

Plugin opener_plugin(const PluginContext& ctx, std::vector<std::string> removable_roots) {
  OpenerOptions options;
  options.removable_roots = std::move(removable_roots);
  return opener_plugin(ctx, std::move(options));
}

Plugin opener_plugin(const PluginContext& ctx, OpenerOptions options) {
  using namespace opener_plugin_detail;
  auto state = std::make_shared<OpenerState>();
  state->home = ctx.home_dir;
  state->lane = std::make_shared<LaunchLane>(options.max_launches, options.spawn);
  if (!options.system_view) options.system_view = mount_table_system_view(ctx.home_dir);
  if (!options.named_files) options.named_files = ctx.named_files;
  state->options = std::move(options);

  // Arguments are read at once, on the main thread as the call arrives; everything that touches
  // the file system or the desktop runs on the lane.
  auto open_path = [state](const json& a, PluginDone done) {
    if (auto w = refuse_with(a); !w) return done(std::unexpected(w.error()));
    auto p = path_arg(a, "path");
    if (!p) return done(std::unexpected(p.error()));
    state->lane->run([state, p = *p]() -> Result {
      auto resolved = openable(state->scope(), p);
      if (!resolved) return std::unexpected(resolved.error());
      if (auto r = launch_default(file_uri(*resolved), p.native()); !r) return std::unexpected(r.error());
      KZ_DEBUG(kTarget, "[opener] opened a path");
      return "null";
    }, std::move(done));
  };

  auto open_url = [state](const json& a, PluginDone done) {
    if (auto w = refuse_with(a); !w) return done(std::unexpected(w.error()));
    auto url = string_arg(a, "url");
    if (!url) return done(missing("url"));
    auto route = main_window_opener_url(*url);
    if (!route) return done(std::unexpected(route.error()));
    state->lane->run([state, url = *url, route = *route]() -> Result {
      auto r = route == UrlRoute::FileManager ? open_in_file_manager(url, state->options.file_manager_wait)
                                              : launch_default(url, url);
      if (!r) return std::unexpected(r.error());
      return "null";
    }, std::move(done));
  };

  auto reveal = [state](const json& a, PluginDone done) {
    std::vector<fs::path> requested;
    if (auto list = a.find("paths"); list != a.end() && list->is_array()) {
      for (size_t i = 0; i < list->size(); ++i) {
        auto p = path_arg(json{{"path", (*list)[i]}}, "path");
        if (!p) return done(std::unexpected(p.error()));
        requested.push_back(*p);
      }
    } else {
      auto p = path_arg(a, "path");
      if (!p) return done(std::unexpected(p.error()));
      requested.push_back(*p);
    }
    if (requested.empty()) return done(std::unexpected(std::string("no path to reveal")));
    state->lane->run([state, requested = std::move(requested)]() -> Result {
      const PathScope scope = state->scope();
      std::vector<std::string> uris;
      std::vector<fs::path> resolved;
      for (const auto& p : requested) {
        // The item itself is shown, not what a link points at; only its folder must resolve in scope.
        auto item = openable(scope, p);
        if (!item) return std::unexpected(item.error());
        auto folder = existing_in_scope(scope, p.parent_path().empty() ? p : p.parent_path());
        // The folder of a file only an item names is shown too, where that folder is the file's own.
        std::error_code ec;
        if (!folder && fs::weakly_canonical(p.parent_path(), ec) == item->parent_path() && !ec) folder = item->parent_path();
        if (!folder) return std::unexpected(folder.error());
        resolved.push_back(*folder / p.filename());
        uris.push_back(file_uri(resolved.back()));
      }
      auto shown = file_manager_call("ShowItems", uris, state->options.file_manager_wait);
      if (shown) return "null";
      KZ_INFO(kTarget, "[opener] no file manager answered ({}); opening the folder instead", shown.error());
      const fs::path folder = resolved.front().parent_path();
      if (auto r = launch_default(file_uri(folder), folder.native()); !r) return std::unexpected(r.error());
      return "null";
    }, std::move(done));
  };

  return Plugin{"opener", {}, {},
                {async_cmd("open_path", open_path), async_cmd("open_url", open_url),
                 async_cmd("reveal_item_in_dir", reveal)}};
}

}  // namespace kz::shell
