#include "lib/run_app.hpp"
#include "lib/window_commands.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "app/bootstrap.hpp"
#include "app/library_files.hpp"
#include "app-support/event_bus.hpp"
#include "app-support/first_view.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "app-support/task_manager.hpp"
#include "commands/bodies.hpp"
#include "ipc/invoke.hpp"
#include "ipc/runtime_spawner.hpp"
#include "e2e/asset_scheme.hpp"
#include "e2e/auto_lock.hpp"
#include "e2e_player/player_manager.hpp"
#include "desktop-shell/assets.hpp"
#include "desktop-shell/file_scheme.hpp"
#include "desktop-shell/plugin_dialog.hpp"
#include "desktop-shell/plugin_fs.hpp"
#include "desktop-shell/plugin_global_shortcut.hpp"
#include "desktop-shell/plugin_image.hpp"
#include "desktop-shell/plugin_menu.hpp"
#include "desktop-shell/plugin_opener.hpp"
#include "desktop-shell/plugin_updater.hpp"
#include "desktop-shell/plugin_window.hpp"
#include "desktop-shell/plugins.hpp"
#include "desktop-shell/shell.hpp"
#include "desktop-shell/single_instance.hpp"
#include "monitoring/crash.hpp"
#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "platform/volumes.hpp"
#include "observability/sinks.hpp"
#include "platform/global_shortcut.hpp"

std::span<const kz::shell::EmbeddedAsset> kz_web_assets();

namespace kz::app {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPluginsTarget = "kelmo_zib_lib::app::plugins";
constexpr const char* kAssetScheme = "kelmozib-asset";

std::string json_string(std::string_view s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::terminate_handler g_previous_terminate = nullptr;

// Panics end the process through here: a public line, the payload in the private log only,
// then the previous handler (which ends the process).
void crash_panic_hook() {
  std::string what = "<non-string panic payload>";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  ::kz::monitoring::crash_panic_hook("unknown", what);
  if (auto l = obs::logger()) l->flush();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

fs::path instance_dir(const std::optional<AppPaths>& paths) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') return fs::path(rt) / "com.quorvan.kelmozib";
  if (paths) return paths->cache_dir / "instance";
  return fs::temp_directory_path() / ("com.quorvan.kelmozib-" + std::to_string(::getuid()));
}

// Builds the shell's generated context on a thread with an 8 MiB stack, as the shell expects.
template <class F>
void on_big_stack(F&& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto* boxed = new std::function<void()>(std::forward<F>(fn));
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
}

// UI events from the "event-bus" worker to the window's page.
class ShellEmitter final : public app_support::WebviewEmitter {
 public:
  explicit ShellEmitter(std::shared_ptr<std::atomic<shell::Shell*>> live) : live_(std::move(live)) {}
  std::expected<void, std::string> emit(std::string_view channel, std::string_view payload_json) override {
    auto* s = live_->load();
    if (!s) return std::unexpected(std::string("the window is gone"));
    s->emit(channel, payload_json);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<shell::Shell*>> live_;
};

}  // namespace

// Vault videos reach <video>/<audio> from the loopback stream server (its port is picked at
// start, so any port of 127.0.0.1; every request there needs its stream's token).
std::string main_window_csp() {
  return "default-src 'self' ipc: http://ipc.localhost; "
         "connect-src 'self' ipc: http://ipc.localhost; "
         "img-src 'self' asset: http://asset.localhost kelmozib-asset: http://kelmozib-asset.localhost data: blob:; "
         "media-src 'self' asset: http://asset.localhost kelmozib-asset: http://kelmozib-asset.localhost "
         "http://127.0.0.1:*";
}

AutomationRequest automation_request(const std::vector<std::string>& args, const char* allow_env) {
  bool asked = false;
  for (size_t i = 1; i < args.size(); ++i) asked = asked || args[i] == kAutomationSwitch;
  if (!asked) return AutomationRequest::None;
  return allow_env != nullptr && std::string_view(allow_env) == "1" ? AutomationRequest::Allowed
                                                                     : AutomationRequest::Refused;
}

std::optional<std::chrono::milliseconds> stream_hold(AutomationRequest automation, const char* hold_env) {
  if (automation != AutomationRequest::Allowed || hold_env == nullptr) return std::nullopt;
  const std::string_view text(hold_env);
  if (text.empty() || text.size() > 6) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 600'000) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::string second_launch_message(const std::vector<std::string>& args) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += json_string(args[i]);
  }
  list += "]";
  return "a new app instance was opened with " + list + " and the deep link event was already triggered";
}

MainWindow make_main_window(const std::optional<AppPaths>& paths) {
  MainWindow window;
  window.links = std::make_shared<shell::DeepLinks>(std::vector<std::string>{"kelmozib"});
  window.shell = std::make_shared<std::atomic<shell::Shell*>>(nullptr);
  window.states = std::make_shared<StateRegistry>();
  // The process never destroys its runtime: a worker that ignores cancellation must not hold
  // up the exit.
  window.runtime = app::make_process_runtime();
  window.dispatcher = std::make_shared<commands::Dispatcher>(window.states, commands::runtime_spawner(window.runtime),
                                                                     commands::runtime_blocking_spawner(window.runtime));
  commands::register_available_bodies(*window.dispatcher);
  register_window_commands(*window.dispatcher, window.shell);

  auto live = window.shell;
  shell::PluginContext ctx;
  ctx.version = std::string(app_version());
  if (paths) {
    ctx.data_dir = paths->data_dir;
    ctx.cache_dir = paths->cache_dir;
    ctx.log_dir = paths->data_dir / "logs";
  }
  if (auto home = resolve_home_dir()) ctx.home_dir = *home;
  // A file an item of the open library names opens for the page wherever it lies outside the
  // system's own folders (the opener, the fs and image plugins and the file scheme ask this).
  ctx.named_files = app::open_library_names_file(window.states);
  ctx.emit = [live](std::string_view c, std::string_view p) {
    if (auto* s = live->load()) s->emit(c, p);
  };
  ctx.exit = [live](int code) {
    if (auto* s = live->load()) s->quit(code);
  };
  // Restart: the window closes the ordinary way; run_app then starts the installation's
  // program again (a new version, after an update).
  auto restart = window.restart_requested;
  ctx.restart = [live, restart] {
    *restart = true;
    if (auto* s = live->load()) s->quit(0);
  };
  ctx.shell = live;
  // One set of global shortcuts for the panic shortcut and the page's.
  auto shortcuts = platform::make_global_shortcuts([live](const std::function<void()>& fn) {
    if (auto* s = live->load()) s->run_on_main_sync(fn);
  });
  auto install_gate = std::make_shared<app_support::UpdateInstallGate>();
  window.states->manage(install_gate);
  shell::UpdaterOptions updater;
  updater.settings = {std::string(updater_build_settings().endpoint), std::string(updater_build_settings().public_key)};
  updater.current_version = std::string(app_version());
  if (auto root = shell::running_install_root()) updater.install_root = *root;
  if (paths) updater.download_dir = paths->cache_dir / "updates";
  updater.install_allowed = [install_gate] { return install_gate->workers_stopped.load(); };
  updater.emit = ctx.emit;

  auto& options = window.options;
  options.page_assets = [table = shell::AssetTable(kz_web_assets())](std::string_view path)
      -> std::optional<shell::SchemeResponse> {
    auto a = table.find(path);
    if (!a) return std::nullopt;
    return shell::SchemeResponse{200, a->mime, std::move(a->body), {}};
  };
  options.content_security_policy = main_window_csp();
  // Web links the person clicks open in the desktop's browser or mail program, never in the window.
  options.open_external = [](const std::string& url) {
    if (auto opened = shell::open_web_link(url); !opened)
      KZ_WARN("kelmo_zib_lib::app", "a clicked link could not be opened: {}", opened.error());
  };
  options.user_data_dir = paths ? (paths->cache_dir / "webview").string() : std::string();
  // The web inspector only for a developer's run (KZ_DEVTOOLS=1).
  if (const char* devtools = std::getenv("KZ_DEVTOOLS")) options.devtools = std::string_view(devtools) == "1";
  // Plugins the page reaches, in registration order.
  // The shell's own plugins first, then the application's in their registration order.
  options.plugins.push_back(shell::app_plugin(ctx));
  options.plugins.push_back(shell::event_plugin(ctx));
  options.plugins.push_back(shell::path_plugin(ctx));
  options.plugins.push_back(shell::store_plugin(ctx));
  if (::kz::monitoring::crash_client()) {
    options.plugins.push_back(shell::Plugin{"crash-report",
                                            {{"breadcrumb", &::kz::monitoring::crash_bridge_breadcrumb},
                                             {"envelope", &::kz::monitoring::crash_bridge_envelope}}});
  }
  options.plugins.push_back(shell::process_plugin(ctx));
  options.plugins.push_back(shell::Plugin{"single-instance", {}});
  options.plugins.push_back(shell::updater_plugin(shell::make_updater(std::move(updater))));
  options.plugins.push_back(shell::fs_plugin(ctx));
  options.plugins.push_back(shell::dialog_plugin(ctx));
  options.plugins.push_back(shell::os_plugin());
  // The opener takes the home folder and every mount the volume watch looks at as a person's
  // volume (a second disk under /mnt as much as a stick under /media; never the system volume),
  // read from the mount table at every call.
  shell::OpenerOptions opener;
  opener.removable_roots = fs_support::volume_roots().removable;
  opener.volumes = [] {
    std::vector<std::string> paths;
    for (auto& mount : platform::list_volume_mounts(fs_support::volume_roots())) paths.push_back(std::move(mount.path));
    return paths;
  };
  // Its work asks the library whether an item names a file: it runs on the runtime, whose work
  // the exit waits for (or ends the process without its exit), never on a thread of its own.
  opener.spawn = [runtime = window.runtime](std::function<void()> work) {
    (void)runtime->spawn_blocking(std::move(work));
  };
  options.plugins.push_back(shell::opener_plugin(ctx, std::move(opener)));
  options.plugins.push_back(shell::global_shortcut_plugin(shortcuts, ctx.emit));
  options.plugins.push_back(shell::log_plugin());
  options.plugins.push_back(shell::deep_link_plugin(window.links));
  options.plugins.push_back(shell::window_plugin(ctx));
  options.plugins.push_back(shell::menu_plugin(ctx));
  options.plugins.push_back(shell::tray_plugin(ctx));
  options.plugins.push_back(shell::image_plugin(ctx));
  options.plugins.push_back(shell::webview_plugin(ctx));
  options.plugins.push_back(shell::resources_plugin(ctx.resources));
  // Plain covers and media files under the home and the application's folders, and the files
  // items of the open library name.
  shell::FileSchemeOptions files;
  files.named_files = ctx.named_files;
  if (auto home = resolve_home_dir()) files.roots.push_back(*home);
  if (paths) {
    files.roots.push_back(paths->data_dir);
    files.roots.push_back(paths->cache_dir);
  }
  options.schemes.emplace_back(shell::kFileScheme,
                               shell::file_scheme_handler(std::move(files), [runtime = window.runtime](std::function<void()> fn) {
                                 (void)runtime->spawn_blocking(std::move(fn));
                               }));
  // Sealed covers, vault media streams and subtitles, decrypted in memory per request; stream
  // answers are built on a lane of their own.
  window.states->manage(std::make_shared<e2e::AssetStreamLane>());
  options.schemes.emplace_back(kAssetScheme, [states = window.states, runtime = window.runtime](
                                                 shell::SchemeRequest req, std::shared_ptr<shell::SchemeResponder> r) {
    e2e::AssetRequest request{e2e::asset_uri_path(req.uri), e2e::asset_range_header(req.headers)};
    e2e::spawn_asset_request(states, *runtime, std::move(request), [r](e2e::AssetResponse answer) {
      shell::SchemeResponse out;
      out.status = answer.status;
      out.body = std::move(answer.body);
      for (auto& [name, value] : answer.headers) {
        if (name == "Content-Type") {
          out.mime = value;
        } else {
          out.headers.emplace_back(std::move(name), std::move(value));
        }
      }
      r->respond(std::move(out));
    });
  });
  // The window's first listing: the background work the person does not wait for starts once it
  // has been answered.
  auto first_view = std::make_shared<app_support::FirstView>();
  // The setup step runs bootstrap on the main thread before the page's first call is answered.
  options.setup = [states = window.states, runtime = window.runtime, live, shortcuts, first_view] {
    BootstrapHost host;
    host.states = states;
    host.runtime = runtime;
    host.first_view = first_view;
    host.emitter = std::make_shared<ShellEmitter>(live);
    // Auto-lock asks the window whether it has the focus and grabs the panic shortcut on the
    // main thread.
    states->manage(e2e::AppWindowActivity{[live] {
      auto* s = live->load();
      return s && s->main_window_active();
    }});
    states->manage(shortcuts);
    if (auto done = setup_app(host); !done) {
      KZ_ERROR("kelmo_zib_lib::app", "Failed to setup app: {}", done.error());
      if (auto l = obs::logger()) l->flush();
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      std::abort();
    }
  };
  options.on_run_event = [states = window.states](shell::RunEvent event) {
    auto services = states->get<app_support::RunServices>();
    if (!services) return;
    app_support::on_run_event(*services, event == shell::RunEvent::Ready ? app_support::RunEvent::Ready
                                                                         : app_support::RunEvent::Exit);
  };
  options.ipc = [dispatcher = window.dispatcher, first_view](std::string command, std::string args_json,
                                                            shell::IpcReply reply) {
    auto payload = commands::Json::parse(args_json, nullptr, false);
    if (payload.is_discarded()) payload = commands::Json::object();
    const bool listing = command == "list_medias" && !first_view->is_shown();
    dispatcher->dispatch(commands::Invocation{
        command, std::move(payload),
        commands::Resolver(
            [reply, first_view, listing](commands::Answer a) {
              reply(shell::IpcOutcome{a.ok, std::move(a.json)});
              if (listing) first_view->shown();
            },
            command)});
  };
  return window;
}

int run_app(const std::vector<std::string>& args) {
  // 1. Monitoring settings first, so the embedded configuration is parsed before anything else.
  const MonitoringConfig& monitoring = load_monitoring_config();
  // 2. Crash reporting only with a configured DSN; a malformed one stops the start.
  auto crash = ::kz::monitoring::start_crash_reporting(monitoring.sentry_dsn);
  if (!crash) {
    std::fprintf(stderr, "%s\n", crash.error().c_str());
    return 1;
  }
  if (*crash) obs::set_context_hook(&::kz::monitoring::set_crash_scope_context);
  // 3. Panic hook, whatever happened above.
  g_previous_terminate = std::set_terminate(&crash_panic_hook);
  // 4. The crash-dump reporter, only with a client.
  if (*crash) {
    if (auto cache = resolve_app_cache_dir()) ::kz::monitoring::start_crash_dump_reporter(*cache / "Crashes");
  }
  // Log sinks: standard output and the four log files (kept early until the setup step gives
  // the writers their folder).
  obs::install_app_logging(obs::app_log_targets(obs::log_format_from_setting(load_app_config().monitoring.log_format),
                                                obs::stdout_is_terminal()));

  if (!shell::display_available()) {
    std::fprintf(stderr,
                 "KelmoZib needs a display to open its window.\n"
                 "On a machine without one, run it under a virtual display: xvfb-run make run\n");
    return 1;
  }

  const AutomationRequest automation = automation_request(args, std::getenv(kAllowAutomationEnv));
  if (automation == AutomationRequest::Refused) {
    std::fprintf(stderr, "kelmozib: %s is for test runs only; it is refused unless %s=1 is set\n", kAutomationSwitch,
                 kAllowAutomationEnv);
    return 2;
  }

  auto data_dir = resolve_app_data_dir();
  std::optional<AppPaths> paths;
  if (auto home = resolve_home_dir(); data_dir && home) {
    if (auto cache = resolve_app_cache_dir()) paths = AppPaths::build(*data_dir, *cache);
  }

  MainWindow window;
  on_big_stack([&] { window = make_main_window(paths); });
  if (automation == AutomationRequest::Allowed) {
    KZ_WARN("kelmo_zib_lib::app", "[app] {} is set: the window accepts remote control from a WebDriver service",
            kAllowAutomationEnv);
    auto& a = window.options.automation;
    a.allowed = true;
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(app_version()).c_str(), "%u.%u.%u", &major, &minor, &micro);
    a.major = major;
    a.minor = minor;
    a.micro = micro;
    if (auto hold = stream_hold(automation, std::getenv(kStreamHoldEnv))) {
      KZ_WARN("kelmo_zib_lib::app", "[app] {} is set: the window's media streams hold their first answers {} ms",
              kStreamHoldEnv, hold->count());
      window.options.setup = [setup = std::move(window.options.setup), states = window.states, hold = *hold] {
        setup();
        if (auto players = states->get<e2e_player::PlayerManager>()) {
          std::lock_guard lock(players->port_slot().mutex);
          players->port_slot().first_answer_hold = hold;
        }
      };
    }
  }
  auto& live = *window.shell;

  // Single instance: a later launch hands over its arguments and ends without a window. A
  // launch heard before the window exists waits until it does.
  struct HandOver {
    std::mutex mu;
    std::vector<shell::LaunchRequest> pending;
    shell::Shell* shell = nullptr;
  };
  auto hand_over = std::make_shared<HandOver>();
  auto links = window.links;
  auto deliver = [links](shell::Shell& s, shell::LaunchRequest req) {
    s.run_on_main([&s, links, req = std::move(req)] {
      links->handle_args(req.args, [&s](std::string_view c, std::string_view p) { s.emit(c, p); });
      KZ_INFO(kPluginsTarget, "{}", second_launch_message(req.args));
    });
  };
  shell::LaunchRequest self{args, fs::current_path().string()};
  auto instance = shell::SingleInstance::acquire(instance_dir(paths), self, [hand_over, deliver](shell::LaunchRequest req) {
    std::lock_guard lock(hand_over->mu);
    if (hand_over->shell) deliver(*hand_over->shell, std::move(req));
    else hand_over->pending.push_back(std::move(req));
  });
  if (!instance) {
    KZ_WARN("kelmo_zib_lib::app", "[app] single-instance lock unavailable: {}", instance.error());
  } else if ((*instance)->role() == shell::SingleInstance::Role::HandedOver) {
    return 0;
  }

  auto created = shell::Shell::create(std::move(window.options));
  if (!created) {
    std::fprintf(stderr, "KelmoZib could not be built: %s\n", created.error().c_str());
    return 1;
  }
  live = created->get();
  links->handle_args(args, [&](std::string_view c, std::string_view p) { (*created)->emit(c, p); });
  {
    std::lock_guard lock(hand_over->mu);
    hand_over->shell = created->get();
    for (auto& req : hand_over->pending) deliver(**created, std::move(req));
    hand_over->pending.clear();
  }
  // Once the window shows, the program of this installation has started: what an update left
  // behind (the previous version's files) can go.
  if (auto root = shell::running_install_root()) {
    (*created)->run_on_main([root = *root] {
      std::thread([root] { shell::remove_update_leftovers(root); }).detach();
    });
  }
  int status = (*created)->run();
  {
    std::lock_guard lock(hand_over->mu);
    hand_over->shell = nullptr;
  }
  live = nullptr;
  ::kz::monitoring::stop_crash_reporting();
  if (window.restart_requested->load()) {
    // The new process must find no running instance to hand its launch to.
    if (instance) instance->reset();
    if (auto root = shell::running_install_root()) {
      std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
      if (auto started = shell::start_detached(*root / "bin" / "kelmozib", rest); !started) {
        KZ_ERROR("kelmo_zib_lib::app", "[app] restart failed: {}", started.error());
        std::fprintf(stderr, "KelmoZib could not restart: %s\n", started.error().c_str());
        status = 1;
      }
    }
  }
  // The window, the shell and the managed states are destroyed on the way out of main: only once
  // no task of the runtime works any more, or else the process ends here without its exit.
  return app_support::settle_exit(*window.runtime, window.states->get<app_support::TaskManager>().get(), status);
}

}  // namespace kz::app
