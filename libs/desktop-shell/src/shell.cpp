#include "desktop-shell/shell.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string.h>
#include <thread>

#include "bridge_script.hpp"
#include "desktop-shell/acl.hpp"
#include "observability/log.hpp"

namespace kz::shell {
namespace {

constexpr const char* kTarget = "desktop_shell";

using json = nlohmann::json;

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs queued jobs one after another on one thread: the IPC dispatch thread.
class DispatchThread {
 public:
  DispatchThread() : thread_([this] { loop(); }) {}
  ~DispatchThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        KZ_ERROR(kTarget, "[shell] IPC job failed: {}", e.what());
      } catch (...) {
        KZ_ERROR(kTarget, "[shell] IPC job failed");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs `fn` on the main thread: at once when called there while the loop runs, else from an
// idle source of the main context. (g_main_context_invoke would run it on the calling thread
// whenever no loop holds the context - before run() and after the loop ended - which puts
// GTK and WebKit calls on a worker thread.)
void invoke_on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
}

// The pending answer of one page message; answered on the main thread exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PendingReply() {
    if (!answered_.exchange(true)) {
      // Dropped without an answer: reject rather than leave the page waiting forever.
      auto* reply = reply_;
      auto* ctx = ctx_;
      invoke_on_main([reply, ctx] {
        finish(reply, ctx, IpcOutcome{false, "\"the command ended without an answer\""});
        release(reply, ctx);
      });
      return;
    }
    auto* reply = reply_;
    auto* ctx = ctx_;
    if (reply) invoke_on_main([reply, ctx] { release(reply, ctx); });
  }

  void answer(IpcOutcome outcome) {
    if (answered_.exchange(true)) return;
    auto* reply = std::exchange(reply_, nullptr);
    auto* ctx = ctx_;
    invoke_on_main([reply, ctx, outcome = std::move(outcome)] {
      finish(reply, ctx, outcome);
      release(reply, ctx);
    });
  }

 private:
  static void finish(WebKitScriptMessageReply* reply, JSCContext* ctx, const IpcOutcome& outcome) {
    // Wrap the answer as {ok: value} or {err: value}, as JSON text: the bridge script parses it
    // in the page. Handing the page a string costs a copy; a value built here would be taken
    // apart and built again field by field on its way, on this thread, which also receives the
    // page's next calls.
    std::string wrapped = (outcome.ok ? "{\"ok\":" : "{\"err\":") + outcome.json + "}";
    JSCValue* value = jsc_value_new_string(ctx, wrapped.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    if (reply) webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

class GtkSchemeResponder final : public SchemeResponder {
 public:
  explicit GtkSchemeResponder(WebKitURISchemeRequest* req) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  ~GtkSchemeResponder() override {
    if (!answered_.exchange(true)) send(req_, SchemeResponse{500, "text/plain", "no answer", {}});
    else if (req_) {
      auto* req = req_;
      invoke_on_main([req] { g_object_unref(req); });
    }
  }
  void respond(SchemeResponse response) override {
    if (answered_.exchange(true)) return;
    send(std::exchange(req_, nullptr), std::move(response));
  }

  // The body is handed over, not copied: a media answer is up to 8 MiB, and the web view frees it
  // once it has read it.
  static void finish_now(WebKitURISchemeRequest* req, SchemeResponse r) {
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

 private:
  static void send(WebKitURISchemeRequest* req, SchemeResponse response) {
    invoke_on_main([req, response = std::move(response)]() mutable {
      finish_now(req, std::move(response));
      g_object_unref(req);
    });
  }
  std::atomic<bool> answered_{false};
  WebKitURISchemeRequest* req_;
};

bool g_gtk_ready = false;

// 128 random bits as 32 hexadecimal digits.
std::string random_key() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  explicit_bzero(bytes, sizeof bytes);
  return out;
}

// The scheme of `uri`, lower case ("" when it has none).
std::string link_scheme(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    scheme.push_back(g_ascii_tolower(c));
  }
  return scheme;
}

}  // namespace

bool is_page_origin(std::string_view uri, std::string_view page_scheme) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  const std::string scheme = link_scheme(uri);
  if (scheme == "blob") return is_page_origin(uri.substr(5), page_scheme) && !uri.substr(5).starts_with("about:");
  if (scheme.empty() || scheme != link_scheme(std::string(page_scheme) + ":")) return false;
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool own = host && g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                   g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return own;
}

bool is_web_link(std::string_view uri) {
  const std::string scheme = link_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

struct Shell::Impl {
  ShellOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* header = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<DispatchThread> dispatch;
  std::atomic<bool> loaded{false};
  // When the page's process last ended and was started again (main thread only).
  std::chrono::steady_clock::time_point last_page_restart{};
  std::atomic<bool> running{false};
  // The main window has the keyboard focus (GTK's "is-active"), kept by the main thread.
  std::atomic<bool> window_active{false};
  // Set once the event loop has ended (or will never run): work queued for the main thread
  // after that is never done, so nothing may wait for it.
  std::atomic<bool> loop_ended{false};
  // Main-thread work queued from other threads holds this, not the Impl itself: the Impl
  // clears it when it goes, so such work left in the main context finds nothing to touch.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);
  int exit_status = 0;
  std::thread::id main_thread;

  // Clipboard secret: our own change count, and whether what we wrote is still there.
  int64_t clipboard_changes = 0;
  bool clipboard_owned = false;
  std::string clipboard_secret;

  std::vector<std::unique_ptr<std::pair<Impl*, std::string>>> scheme_slots;

  // The key of this window's bridge script (see bridge_script.hpp): a message without it did
  // not come from the application's page.
  std::string bridge_key;
  std::atomic<uint64_t> refused_loads{0};

  ~Impl() {
    *alive = nullptr;
    loop_ended = true;
    dispatch.reset();  // finish queued IPC work before the widgets go
    if (window) gtk_widget_destroy(window);
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    explicit_bzero(clipboard_secret.data(), clipboard_secret.size());
  }

  const PluginCommandHandler* find_plugin(std::string_view plugin, std::string_view command) const {
    for (const auto& p : options.plugins) {
      if (p.name != plugin) continue;
      for (const auto& [name, handler] : p.commands)
        if (name == command) return &handler;
    }
    return nullptr;
  }
  const AsyncPluginCommandHandler* find_async_plugin(std::string_view plugin, std::string_view command) const {
    for (const auto& p : options.plugins) {
      if (p.name != plugin) continue;
      for (const auto& [name, handler] : p.async_commands)
        if (name == command) return &handler;
    }
    return nullptr;
  }
  const AsyncPluginCommandHandler* find_prompt_plugin(std::string_view plugin, std::string_view command) const {
    for (const auto& p : options.plugins) {
      if (p.name != plugin) continue;
      for (const auto& [name, handler] : p.prompt_commands)
        if (name == command) return &handler;
    }
    return nullptr;
  }

  // The view shows the application's own page (main thread).
  bool showing_own_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && is_page_origin(uri, options.page_scheme) && !std::string_view(uri).starts_with("about:");
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_json(value, 0);
    json message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    // Only the application's page speaks to the core: the message must carry the key that only
    // its bridge script holds (injected into the top frame of that origin alone), and the view
    // must show that origin. Anything else hears a refusal and reaches nothing.
    const json* key = message.is_object() && message.contains("key") ? &message["key"] : nullptr;
    if (!showing_own_page() || !key || !key->is_string() || key->get_ref<const std::string&>() != bridge_key) {
      KZ_WARN(kTarget, "[shell] refused a bridge message that did not come from the application's page");
      pending->answer({false, "\"the bridge answers only the application's page\""});
      return;
    }
    if (!message.contains("cmd") || !message["cmd"].is_string()) {
      pending->answer({false, "\"malformed IPC message\""});
      return;
    }
    std::string command = message["cmd"].get<std::string>();
    json args = message.value("args", json::object());
    std::string args_text = dump_json(args);

    if (auto plugin = parse_plugin_command(command)) {
      if (!main_window_allows(plugin->plugin, plugin->command)) {
        pending->answer({false, dump_json(acl_refusal(command))});
        return;
      }
      if (const AsyncPluginCommandHandler* now = find_prompt_plugin(plugin->plugin, plugin->command)) {
        auto answer = [pending](std::expected<std::string, std::string> r) {
          pending->answer(r ? IpcOutcome{true, *r} : IpcOutcome{false, dump_json(r.error())});
        };
        try {
          (*now)(std::move(args_text), answer);
        } catch (const std::exception& e) {
          answer(std::unexpected(std::string(e.what())));
        }
        return;
      }
      if (const AsyncPluginCommandHandler* later = find_async_plugin(plugin->plugin, plugin->command)) {
        dispatch->post([later, args_text = std::move(args_text), pending] {
          (*later)(args_text, [pending](std::expected<std::string, std::string> r) {
            pending->answer(r ? IpcOutcome{true, *r} : IpcOutcome{false, dump_json(r.error())});
          });
        });
        return;
      }
      const PluginCommandHandler* handler = find_plugin(plugin->plugin, plugin->command);
      if (!handler) {
        pending->answer({false, dump_json("unknown plugin command " + command)});
        return;
      }
      dispatch->post([handler, args_text = std::move(args_text), pending] {
        auto r = (*handler)(args_text);
        pending->answer(r ? IpcOutcome{true, *r} : IpcOutcome{false, dump_json(r.error())});
      });
      return;
    }

    if (!options.ipc) {
      pending->answer({false, dump_json("no IPC handler")});
      return;
    }
    dispatch->post([this, command = std::move(command), args_text = std::move(args_text), pending] {
      options.ipc(command, args_text, [pending](IpcOutcome o) { pending->answer(std::move(o)); });
    });
  }

  void serve_page(WebKitURISchemeRequest* req) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    std::optional<SchemeResponse> found = options.page_assets ? options.page_assets(path ? path : "/") : std::nullopt;
    SchemeResponse r = found ? std::move(*found) : SchemeResponse{404, "text/plain", "not found", {}};
    if (!options.content_security_policy.empty())
      r.headers.emplace_back("Content-Security-Policy", options.content_security_policy);
    GtkSchemeResponder::finish_now(req, std::move(r));
  }

  void serve_custom(const std::string& scheme, WebKitURISchemeRequest* req) {
    for (const auto& [name, handler] : options.schemes) {
      if (name != scheme) continue;
      SchemeRequest sr;
      sr.uri = webkit_uri_scheme_request_get_uri(req);
      const char* method = webkit_uri_scheme_request_get_http_method(req);
      sr.method = method ? method : "GET";
      if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
        soup_message_headers_foreach(
            h, [](const char* k, const char* v, gpointer data) { static_cast<Headers*>(data)->emplace_back(k, v); },
            &sr.headers);
      }
      handler(std::move(sr), std::make_shared<GtkSchemeResponder>(req));
      return;
    }
    GtkSchemeResponder::finish_now(req, SchemeResponse{404, "text/plain", "not found", {}});
  }

  // Every load the page or the person starts (a script setting location, a link, a form, a
  // dropped file or link, window.open) comes here first. The application's own origin may load
  // in place; nothing else is ever shown in the window. A web link the person clicked leaves
  // through the desktop's own application instead.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer user) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<Impl*>(user);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri, self->options.page_scheme)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const bool clicked = action && webkit_navigation_action_is_user_gesture(action) &&
                         (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    if (clicked && is_web_link(uri) && self->options.open_external) {
      KZ_INFO(kTarget, "[shell] a {} link leaves the window for the desktop's application", link_scheme(uri));
      self->options.open_external(uri);
    } else {
      // The address itself may carry what the page should not leak into a log: its scheme says enough.
      KZ_WARN(kTarget, "[shell] refused {} to a {} address: the window shows only the application's page",
              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "a new window" : "a navigation", link_scheme(uri));
    }
    ++self->refused_loads;
    return TRUE;
  }

  static void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    if (info == 1) {
      // Password managers' hint: clipboard history tools skip items marked "secret".
      static const char kSecret[] = "secret";
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                             reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
      return;
    }
    gtk_selection_data_set_text(data, self->clipboard_secret.c_str(), static_cast<gint>(self->clipboard_secret.size()));
  }
  static void clipboard_clear(GtkClipboard*, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    self->clipboard_owned = false;
    ++self->clipboard_changes;
    explicit_bzero(self->clipboard_secret.data(), self->clipboard_secret.size());
    self->clipboard_secret.clear();
  }
};

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool gpu_renderer_available(const std::string& dri_dir, const char* libgl_always_software) {
  if (libgl_always_software && *libgl_always_software && std::string_view(libgl_always_software) != "0" &&
      std::string_view(libgl_always_software) != "false")
    return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

namespace {

// The first size fits the monitor the window opens on, its decorations (title bar, borders)
// included: the window is realized at the requested size to learn what they take.
void fit_to_work_area(GtkWindow* window, const WindowSpec& spec) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  gtk_window_set_default_size(window, spec.width, spec.height);
  if (GtkWidget* titlebar = gtk_window_get_titlebar(window)) gtk_widget_show_all(titlebar);
  gtk_widget_realize(GTK_WIDGET(window));
  // The default size leaves out the title bar and the borders; the realized window has them.
  int chrome_width = 0;
  int chrome_height = 0;
  if (GdkWindow* outer = gtk_widget_get_window(GTK_WIDGET(window))) {
    chrome_width = std::max(0, gdk_window_get_width(outer) - spec.width);
    chrome_height = std::max(0, gdk_window_get_height(outer) - spec.height);
  }
  const FittedWindowSize size = fit_window_to_work_area(spec, area.width, area.height, chrome_width, chrome_height);
  GdkGeometry hints{};
  hints.min_width = size.min_width;
  hints.min_height = size.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window, size.width, size.height);
  if (size.width != spec.width || size.height != spec.height) gtk_window_resize(window, size.width, size.height);
}

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  if (!display_available()) return std::unexpected("no display is available (DISPLAY is not set)");
  if (!g_gtk_ready) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display " +
                                                                  std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
    g_gtk_ready = true;
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->main_thread = std::this_thread::get_id();
  impl->dispatch = std::make_unique<DispatchThread>();
  Impl* self = impl.get();

  WebKitWebsiteDataManager* data =
      self->options.user_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", self->options.user_data_dir.c_str(),
                                            "base-cache-directory", self->options.user_data_dir.c_str(), nullptr);
  self->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->context);
  auto add_scheme = [&](const std::string& name) {
    auto slot = std::make_unique<std::pair<Impl*, std::string>>(self, name);
    webkit_web_context_register_uri_scheme(
        self->context, name.c_str(),
        [](WebKitURISchemeRequest* req, gpointer user) {
          auto* s = static_cast<std::pair<Impl*, std::string>*>(user);
          if (s->second == s->first->options.page_scheme) s->first->serve_page(req);
          else s->first->serve_custom(s->second, req);
        },
        slot.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    self->scheme_slots.push_back(std::move(slot));
  };
  add_scheme(self->options.page_scheme);
  for (const auto& [name, handler] : self->options.schemes) add_scheme(name);

  self->content = webkit_user_content_manager_new();
  // The bridge goes into the application's own page only: its origin, its top frame.
  self->bridge_key = random_key();
  const std::string own_pages = self->options.page_scheme + "://localhost/*";
  const gchar* const bridge_pages[] = {own_pages.c_str(), nullptr};
  const std::string bridge = bridge_script(self->bridge_key);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_pages, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content, kBridgeHandlerName, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
  g_signal_connect(self->content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer user) -> gboolean {
                     static_cast<Impl*>(user)->on_message(value, reply);
                     return TRUE;
                   }),
                   self);

  const bool automation = self->options.automation.allowed;
  if (automation) {
    // Test runs only: a WebDriver service drives the window through the inspector server its
    // launcher names in the environment. Each session gets the main window's own view.
    webkit_web_context_set_automation_allowed(self->context, TRUE);
    g_signal_connect(self->context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
                       auto* s = static_cast<Impl*>(user);
                       const AutomationOptions& a = s->options.automation;
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, a.name.c_str());
                       webkit_application_info_set_version(info, a.major, a.minor, a.micro);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer user) -> WebKitWebView* {
                                          return static_cast<Impl*>(user)->view;
                                        }),
                                        s);
                       KZ_INFO(kTarget, "[shell] automation session started");
                     }),
                     self);
  }
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context,
                                            "user-content-manager", self->content, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  if (self->options.devtools) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Composited drawing pays off on a GPU only; on a software GL rasteriser it delays the first
  // frame and every scrolled one, so without a GPU the view draws without compositing.
  if (!gpu_renderer_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    KZ_INFO(kTarget, "[shell] no GPU render node: the web view draws without compositing");
  }
  if (automation) {
    // The driver closes its browsing context when the session ends: the window closes with it.
    g_signal_connect(self->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     nullptr);
  }
  g_signal_connect(self->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer user) {
                     if (ev == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(user)->loaded = true;
                   }),
                   self);
  // The window stays on the application's own origin: see decide_policy.
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::decide_policy), self);
  // No second window, whatever asks for one.
  g_signal_connect(self->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  g_signal_connect(self->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user) {
                     KZ_ERROR(kTarget, "[shell] web content process ended (reason {})", static_cast<int>(reason));
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     // The page starts again instead of leaving an empty window, but not over and
                     // over when it keeps failing.
                     auto* impl = static_cast<Impl*>(user);
                     const auto now = std::chrono::steady_clock::now();
                     if (now - impl->last_page_restart < std::chrono::seconds(30)) return;
                     impl->last_page_restart = now;
                     impl->loaded = false;
                     webkit_web_view_reload(view);
                   }),
                   self);

  const WindowSpec& w = self->options.window;
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(self->window), w.label.c_str());
  gtk_window_set_resizable(GTK_WINDOW(self->window), w.resizable);
  if (w.centered) gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);

  // A title bar without a title text whose buttons the UI can hide.
  self->header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(self->header), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(self->header), gtk_label_new(nullptr));
  gtk_window_set_titlebar(GTK_WINDOW(self->window), self->header);
  gtk_header_bar_set_title(GTK_HEADER_BAR(self->header), w.title.c_str());
  gtk_window_set_title(GTK_WINDOW(self->window), w.title.c_str());

  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  g_signal_connect(self->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);

  g_signal_connect(self->window, "notify::is-active", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
                     static_cast<Impl*>(data)->window_active = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
                   }),
                   self);

  fit_to_work_area(GTK_WINDOW(self->window), w);

  const std::string uri = self->options.page_scheme + "://localhost/" + w.page;
  webkit_web_view_load_uri(self->view, uri.c_str());
  if (w.visible) gtk_widget_show_all(self->window);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

FittedWindowSize fit_window_to_work_area(const WindowSpec& spec, int area_width, int area_height, int chrome_width,
                                         int chrome_height) {
  FittedWindowSize size{spec.width, spec.height, spec.min_width, spec.min_height};
  auto fit = [](int wanted, int area, int chrome) {
    if (area <= 0) return wanted;
    return std::max(1, std::min(wanted, area - std::max(chrome, 0)));
  };
  size.width = fit(spec.width, area_width, chrome_width);
  size.height = fit(spec.height, area_height, chrome_height);
  size.min_width = std::min(spec.min_width, size.width);
  size.min_height = std::min(spec.min_height, size.height);
  return size;
}

int Shell::run() {
  Impl* self = impl_.get();
  self->running = true;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer user) -> gboolean {
        auto* s = static_cast<Impl*>(user);
        if (s->options.setup) s->options.setup();
        if (s->options.on_run_event) s->options.on_run_event(RunEvent::Ready);
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
  // SIGTERM and SIGINT close the window the ordinary way: the loop ends and the Exit run event
  // stops the workers, instead of the process ending on the spot. SIGTERM is the ordinary way to
  // ask a program to end, so its clean shutdown ends with 0; an interrupt (Ctrl+C) keeps the
  // shell's 128 + SIGINT.
  struct SignalQuit {
    Impl* self;
    int signo;
  };
  auto on_signal = +[](gpointer user) -> gboolean {
    auto* quit = static_cast<SignalQuit*>(user);
    KZ_INFO(kTarget, "[shell] {} received; closing", quit->signo == SIGINT ? "SIGINT" : "SIGTERM");
    if (quit->signo != SIGTERM) quit->self->exit_status = 128 + quit->signo;
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  SignalQuit term{self, SIGTERM};
  SignalQuit interrupt{self, SIGINT};
  const guint term_source = g_unix_signal_add(SIGTERM, on_signal, &term);
  const guint interrupt_source = g_unix_signal_add(SIGINT, on_signal, &interrupt);
  gtk_main();
  g_source_remove(term_source);
  g_source_remove(interrupt_source);
  self->running = false;
  self->loop_ended = true;
  if (self->options.on_run_event) self->options.on_run_event(RunEvent::Exit);
  return self->exit_status;
}

void Shell::quit(int status) {
  invoke_on_main([alive = impl_->alive, status] {
    Impl* self = *alive;
    if (!self) return;
    self->exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void Shell::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

void Shell::run_on_main_sync(const std::function<void()>& fn) {
  // The job runs `fn` under the call's lock, so the caller can give up on it (once the loop
  // has ended) only while it has not started; a job given up on never touches `fn`.
  struct SyncCall {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
  };
  auto call = std::make_shared<SyncCall>();
  const std::function<void()>* target = &fn;
  invoke_on_main([call, target] {
    std::lock_guard lock(call->mu);
    if (call->abandoned) return;
    (*target)();
    call->done = true;
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mu);
  while (!call->done) {
    if (impl_->loop_ended) {
      call->abandoned = true;
      return;
    }
    call->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void Shell::emit(std::string_view channel, std::string_view payload_json) {
  std::string script = "window.__KZ__ && window.__KZ__.__emit(" + dump_json(std::string(channel)) + ", " +
                       std::string(payload_json.empty() ? "null" : payload_json) + ");";
  invoke_on_main([alive = impl_->alive, script = std::move(script)] {
    Impl* self = *alive;
    if (!self || !self->showing_own_page()) return;
    webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

std::expected<std::string, std::string> Shell::call_page(std::string body, std::chrono::milliseconds timeout) {
  struct CallState {
    std::promise<std::expected<std::string, std::string>> result;
  };
  auto state = std::make_shared<CallState>();
  auto future = state->result.get_future();
  invoke_on_main([alive = impl_->alive, body = std::move(body), state] {
    Impl* self = *alive;
    if (!self) return;
    webkit_web_view_call_async_javascript_function(
        self->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer user) {
          std::unique_ptr<std::shared_ptr<CallState>> st(static_cast<std::shared_ptr<CallState>*>(user));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          if (!value) {
            (*st)->result.set_value(std::unexpected(error ? std::string(error->message) : "script failed"));
            if (error) g_error_free(error);
            return;
          }
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*st)->result.set_value(std::string(text ? text : "null"));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<CallState>(state));
  });
  if (future.wait_for(timeout) != std::future_status::ready) return std::unexpected("timed out");
  return future.get();
}

bool Shell::page_loaded() const { return impl_->loaded; }

uint64_t Shell::refused_loads() const { return impl_->refused_loads.load(); }

bool Shell::automation_allowed() const {
  return impl_->context && webkit_web_context_is_automation_allowed(impl_->context);
}

bool Shell::controlled_by_automation() const {
  return impl_->view && webkit_web_view_is_controlled_by_automation(impl_->view);
}

bool Shell::has_main_window() const { return impl_->window != nullptr; }

NativeWindow Shell::native() const {
  return NativeWindow{impl_->window ? GTK_WINDOW(impl_->window) : nullptr,
                      impl_->header ? GTK_HEADER_BAR(impl_->header) : nullptr, impl_->view};
}

bool Shell::devtools_allowed() const { return impl_->options.devtools; }

bool Shell::main_window_active() const { return impl_->window != nullptr && impl_->window_active.load(); }

std::expected<void, std::string> Shell::set_window_buttons_visible(bool visible) {
  Impl* self = impl_.get();
  if (!self->header) return std::unexpected("the main window has no title bar");
  invoke_on_main([alive = self->alive, visible] {
    Impl* s = *alive;
    if (!s) return;
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(s->header), visible ? TRUE : FALSE);
  });
  return {};
}

std::vector<std::string> Shell::read_clipboard_file_urls() {
  std::vector<std::string> urls;
  auto read = [&] {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar** uris = gtk_clipboard_wait_for_uris(clip);
    for (gchar** p = uris; p && *p; ++p)
      if (g_str_has_prefix(*p, "file://")) urls.emplace_back(*p);
    g_strfreev(uris);
  };
  if (std::this_thread::get_id() == impl_->main_thread) read();
  else run_on_main_sync(read);
  return urls;
}

std::expected<int64_t, std::string> Shell::write_clipboard_secret(std::string_view text) {
  Impl* self = impl_.get();
  if (!self->window) return std::unexpected("the main window is not available");
  std::expected<int64_t, std::string> result = std::unexpected("could not write to the clipboard");
  std::string copy(text);
  auto write = [&] {
    static const GtkTargetEntry kTargets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0},
        {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("text/plain"), 0, 0},
        {const_cast<gchar*>("STRING"), 0, 0},
        {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, 1},
    };
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clip, kTargets, G_N_ELEMENTS(kTargets), &Impl::clipboard_get,
                                     &Impl::clipboard_clear, self))
      return;
    self->clipboard_secret = std::move(copy);
    self->clipboard_owned = true;
    result = ++self->clipboard_changes;
  };
  if (std::this_thread::get_id() == self->main_thread) write();
  else run_on_main_sync(write);
  explicit_bzero(copy.data(), copy.size());
  return result;
}

bool Shell::clear_clipboard_secret(int64_t change_count) {
  Impl* self = impl_.get();
  if (!self->window) return false;
  bool cleared = false;
  auto clear = [&] {
    if (!self->clipboard_owned || self->clipboard_changes != change_count) return;
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    cleared = true;
  };
  if (std::this_thread::get_id() == self->main_thread) clear();
  else run_on_main_sync(clear);
  return cleared;
}

}  // namespace kz::shell
