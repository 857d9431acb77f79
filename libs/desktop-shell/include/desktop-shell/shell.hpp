// The desktop shell: one native window (GTK 3) whose content is the web UI (WebKitGTK),
// the IPC bridge between page and core, custom URI schemes, plugins and run events.
//
// Threads: GTK runs on the thread that calls run() (the main thread). Every IPC call from
// the page is delivered to one dispatch thread, never to the main thread; its reply may
// come from any thread and is answered exactly once. Everything public here is safe to call
// from any thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The native objects the shell's plugins reach on the main thread (declared here, defined by
// GTK and WebKitGTK).
extern "C" {
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkHeaderBar GtkHeaderBar;
typedef struct _WebKitWebView WebKitWebView;
}

namespace kz::shell {

struct WindowSpec {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "KelmoZib";
  int width = 1440;
  int height = 920;
  // Small enough for a 1024 x 768 screen with the desktop's panels and the title bar.
  int min_width = 960;
  int min_height = 640;
  bool centered = true;
  bool resizable = true;
  bool visible = true;
};

// The window's first size and its minimum, fitted to the monitor's work area (the screen
// without panels and docks): each default that would not fit with the window's decorations
// (`chrome_*`: title bar, borders) shrinks to what does, and a minimum never exceeds its
// default. Work areas of 0 or less leave the requested size as it is.
struct FittedWindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;

  bool operator==(const FittedWindowSize&) const = default;
};
FittedWindowSize fit_window_to_work_area(const WindowSpec& spec, int area_width, int area_height, int chrome_width,
                                         int chrome_height);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string uri;
  std::string method;
  Headers headers;
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "application/octet-stream";
  std::string body;
  Headers headers;
};

// Answers one custom-scheme request, from any thread; only the first answer counts, and a
// responder dropped without answering answers 500.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
};
using SchemeHandler = std::function<void(SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// The outcome of one IPC call: a JSON text on success; on failure a JSON text too (an
// error object or a string), which rejects the page's promise with that value.
struct IpcOutcome {
  bool ok = true;
  std::string json = "null";
};
using IpcReply = std::function<void(IpcOutcome)>;  // any thread; first call wins
using IpcHandler = std::function<void(std::string command, std::string args_json, IpcReply reply)>;

// A plugin command's body: args JSON text -> result JSON text, or a plain error message.
using PluginCommandHandler = std::function<std::expected<std::string, std::string>(std::string_view args_json)>;

// A plugin command that answers later (a dialog waiting for the user): it is started on the
// dispatch thread, must return at once, and calls `done` exactly once from any thread.
using PluginDone = std::function<void(std::expected<std::string, std::string>)>;
using AsyncPluginCommandHandler = std::function<void(std::string args_json, PluginDone done)>;

struct Plugin {
  std::string name;  // as the page names it: "store", "os", ...
  std::vector<std::pair<std::string, PluginCommandHandler>> commands;
  std::vector<std::pair<std::string, AsyncPluginCommandHandler>> async_commands = {};
  // Commands answered later whose start only reads the arguments and hands the work to a thread
  // of their own: started on the main thread as the call arrives, so they never wait behind the
  // calls queued before them. Their start must neither block nor wait for the main thread.
  std::vector<std::pair<std::string, AsyncPluginCommandHandler>> prompt_commands = {};
};

enum class RunEvent { Ready, Exit };

// Remote control of the window by a WebDriver service, for test runs only. When `allowed`,
// the web context accepts automation sessions and hands each session the main window's own
// web view (made as a view controlled by automation); closing that view ends the event loop.
// Off by default: a window made without it never accepts a session.
struct AutomationOptions {
  bool allowed = false;
  // What the session tells the driver about the application.
  std::string name = "KelmoZib";
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t micro = 0;
};

struct ShellOptions {
  std::string app_id = "com.quorvan.kelmozib";
  WindowSpec window;
  // The scheme that serves the UI page itself, as <scheme>://localhost/<page>.
  std::string page_scheme = "kelmozib";
  std::function<std::optional<SchemeResponse>(std::string_view path)> page_assets;
  std::string content_security_policy;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;  // custom schemes, answered asynchronously
  std::vector<Plugin> plugins;                                 // in registration order
  IpcHandler ipc;
  std::function<void()> setup;                  // main thread, once the loop runs, before Ready
  std::function<void(RunEvent)> on_run_event;   // main thread
  // The window shows the page's own origin (<page_scheme>://localhost) and nothing else:
  // every navigation or new window to another address is refused. A web link the person
  // clicks (http, https, mailto, tel) is handed to this instead, to open in the desktop's
  // own application; without it such links are refused too. Main thread.
  std::function<void(const std::string& url)> open_external;
  std::string user_data_dir;                    // web view storage; empty = ephemeral
  bool devtools = false;                        // the web inspector may be opened
  AutomationOptions automation;
};

// The main window's native objects; null members when there is no window. Use them only on
// the main thread (inside run_on_main / run_on_main_sync).
struct NativeWindow {
  GtkWindow* window = nullptr;
  GtkHeaderBar* header = nullptr;
  WebKitWebView* view = nullptr;
};

class Shell {
 public:
  // Fails when there is no display to open the window on.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop on the calling thread until quit(); returns the exit status after
  // the Exit run event has been handled.
  int run();
  void quit(int status = 0);

  // Sends a core event to the page under its channel name.
  void emit(std::string_view channel, std::string_view payload_json);
  // Runs `fn` on the main thread (asynchronously).
  void run_on_main(std::function<void()> fn);
  // Runs `fn` on the main thread and waits for it; must not be called on the main thread.
  void run_on_main_sync(const std::function<void()>& fn);

  // Calls an async JavaScript function body in the page and waits for its (awaited)
  // result as JSON text. For tests and diagnostics; not for the main thread.
  std::expected<std::string, std::string> call_page(std::string body,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the page has finished loading.
  bool page_loaded() const;
  // How many loads the window has kept out so far (navigations and new windows to another
  // origin, web links handed to open_external included).
  uint64_t refused_loads() const;
  // The web context accepts automation sessions, and the web view is controlled by automation.
  bool automation_allowed() const;
  bool controlled_by_automation() const;

  // Main-window facilities the window and clipboard commands use.
  bool has_main_window() const;
  // The main window has the keyboard focus (false without a window).
  bool main_window_active() const;
  std::expected<void, std::string> set_window_buttons_visible(bool visible);
  std::vector<std::string> read_clipboard_file_urls();
  std::expected<int64_t, std::string> write_clipboard_secret(std::string_view text);
  bool clear_clipboard_secret(int64_t change_count);
  // The window's native objects (for the plugins; main thread only).
  NativeWindow native() const;
  bool devtools_allowed() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `uri` belongs to the page's own origin `<page_scheme>://localhost` (a blob of that
// origin included), or is about:blank / about:srcdoc (documents of the page that opens them):
// what the window may show.
bool is_page_origin(std::string_view uri, std::string_view page_scheme);

// True for the links the desktop opens in its own applications: http, https, mailto, tel.
bool is_web_link(std::string_view uri);

// True when a display is available (DISPLAY or WAYLAND_DISPLAY is set).
bool display_available();

// Whether the web view can composite on a GPU: a DRM render node under `dri_dir` that this
// process may open for reading and writing, and no request for software GL
// (`libgl_always_software`: the LIBGL_ALWAYS_SOFTWARE value, null when unset). Without one,
// compositing would run on the CPU through a software GL rasteriser, which paints and scrolls
// slower than the web view's own non-composited drawing: the shell then turns acceleration off.
bool gpu_renderer_available(const std::string& dri_dir, const char* libgl_always_software);

}  // namespace kz::shell
