/*
 * Builds the plugins the page can call, each a named table of handlers that take JSON arguments
 * and answer with JSON text or an error. The store commands share one StoreRegistry, which reads a
 * file on first use, keeps it in memory under a lock and writes it back after a change. DeepLinks
 * picks link URLs out of command-line arguments and keeps the latest batch, which the deep-link
 * plugin returns. The app, os and path plugins copy values when they are built, so later changes
 * to the context do not reach them.
 */
#include "desktop-shell/plugins.hpp"

#include <sys/utsname.h>

#include <clocale>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "plugin_support.hpp"

namespace kz::shell {
namespace {

namespace fs = std::filesystem;
using namespace plugin_support;

// ---- store: small JSON key-value files in the data folder --------------------------------

class StoreRegistry {
 public:
  // An empty root is accepted here and refused by each operation, so the plugin can be built
  // without a data folder.
  explicit StoreRegistry(fs::path root) : root_(std::move(root)) {}

  // A store name is one plain file name: it can never point outside the data folder.
  static bool valid_name(const std::string& name) {
    // "notes.json" passes, while "a/b", ".." and a name over 128 bytes do not. A NUL byte is
    // refused because system calls would end the path there.
    return !name.empty() && name.size() <= 128 && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
  }

  // Runs fn on the live cached object while the lock is held, and fn sets dirty to ask for a save.
  // It must not call back into the registry: the mutex is not recursive, so that would deadlock.
  Result with(const json& args, const std::function<Result(json& data, bool& dirty)>& fn) {
    auto name = string_arg(args, "path");
    if (!name) return missing("path");
    if (!valid_name(*name)) return std::unexpected("invalid store name");
    if (root_.empty()) return no_folder();
    std::lock_guard lock(mu_);
    auto& entry = load_locked(*name);
    bool dirty = false;
    Result r = fn(entry, dirty);
    // Written only if fn succeeded and changed something, unless the caller passed autoSave as
    // false. Such a change waits in memory for the save command or the next automatic save, which
    // writes the whole store.
    if (r && dirty && args.value("autoSave", true)) {
      // A failed write replaces the answer with the error, but the change stays in memory.
      if (auto s = save_locked(*name, entry); !s) return std::unexpected(s.error());
    }
    return r;
  }

  Result save(const json& args) {
    auto name = string_arg(args, "path");
    if (!name) return missing("path");
    if (!valid_name(*name)) return std::unexpected("invalid store name");
    if (root_.empty()) return no_folder();
    std::lock_guard lock(mu_);
    // Loads the store first if it is not cached, and writes even when nothing changed, so saving a
    // store without a file creates one holding an empty object.
    if (auto s = save_locked(*name, load_locked(*name)); !s) return std::unexpected(s.error());
    return "null";
  }

  Result reload(const json& args) {
    auto name = string_arg(args, "path");
    if (!name) return missing("path");
    if (!valid_name(*name)) return std::unexpected("invalid store name");
    if (root_.empty()) return no_folder();
    std::lock_guard lock(mu_);
    // The entry must go first, as load_locked returns a cached one without reading the file.
    // Changes not yet saved are dropped with it.
    stores_.erase(*name);
    load_locked(*name);
    return "null";
  }

 private:
  // Without a data folder a store name would be taken relative to the working directory.
  static Result no_folder() { return std::unexpected(std::string("the store has no data folder")); }

  // The caller must hold mu_. The returned reference survives loading other stores, since map
  // nodes do not move, but reload ends it by erasing the entry. A missing file gives an empty
  // object without a warning.
  json& load_locked(const std::string& name) {
    auto it = stores_.find(name);
    if (it != stores_.end()) return it->second;
    json data = json::object();
    std::ifstream in(root_ / name, std::ios::binary);
    if (in) {
      // With exceptions off, broken text yields a discarded value. That is not an object, so it
      // takes the same path as valid JSON of the wrong kind, such as an array.
      json parsed = json::parse(in, nullptr, false);
      in.close();
      if (parsed.is_object()) {
        data = std::move(parsed);
      } else if (auto aside = fs_support::quarantine_file(root_ / name)) {
        // Kept aside: the next save would otherwise replace what could not be read.
        KZ_WARN("desktop_shell::store", "[store] {} is not a JSON object; set aside as {}; starting empty", name,
                aside->filename().string());
      } else {
        KZ_WARN("desktop_shell::store", "[store] {} is not a JSON object; starting empty", name);
      }
    }
    // An empty start is cached too, so a file that appears later is not noticed until reload.
    return stores_.emplace(name, std::move(data)).first->second;
  }

  // The caller must hold mu_, so that data cannot change while it is being dumped. The whole
  // object is written, not just the changed key.
  std::expected<void, std::string> save_locked(const std::string& name, const json& data) {
    if (auto r = fs_support::write_file_atomic(root_ / name, dump(data)); !r)
      return std::unexpected("cannot write store " + name + ": " + r.error().message());
    return {};
  }

  fs::path root_;
  // Held during file reads and writes as well, so a slow disk holds up commands on other stores
  // too.
  std::mutex mu_;
  std::map<std::string, json> stores_;
};

// Works on the text alone, without looking at the disk or following symbolic links: "a/./b/../c"
// becomes "a/c".
std::string normalize_path(const std::string& p) { return fs::path(p).lexically_normal().generic_string(); }

}  // namespace

// ---- deep links ---------------------------------------------------------------------------

std::vector<std::string> DeepLinks::handle_args(const std::vector<std::string>& args,
                                                const std::function<void(std::string_view, std::string_view)>& emit) {
  // Collects the arguments that are links, in their given order; other arguments are ignored.
  std::vector<std::string> urls;
  for (const auto& a : args) {
    for (const auto& scheme : schemes_) {
      // Needs the scheme, a colon and at least one more character, in matching case. For a scheme
      // "app", "app:x" matches, while "app:" is too short and "apple:x" has no colon in the right
      // place.
      if (a.size() > scheme.size() + 1 && a.compare(0, scheme.size(), scheme) == 0 && a[scheme.size()] == ':') {
        urls.push_back(a);
        // One match is enough; going on could add the same argument twice.
        break;
      }
    }
  }
  // Arguments without a link neither clear the links kept from before nor send an event.
  if (urls.empty()) return urls;
  {
    // The lock ends with this block, before emit runs, so a receiver that calls current() does not
    // deadlock.
    std::lock_guard lock(mu_);
    current_ = urls;
  }
  if (emit) emit("deep-link://new-url", dump(urls));
  return urls;
}

// Returns a copy made under the lock, so the caller can use it while handle_args replaces the
// batch.
std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// ---- plugins --------------------------------------------------------------------------------

Plugin app_plugin(const PluginContext& ctx) {
  // The product name, version and identifier are captured by value, so these handlers do not
  // depend on the context staying alive. The listener commands only acknowledge and keep no
  // record.
  return Plugin{"app",
                {cmd("name", [n = ctx.product_name](const json&) -> Result { return dump(n); }),
                 cmd("version", [v = ctx.version](const json&) -> Result { return dump(v); }),
                 cmd("identifier", [i = ctx.identifier](const json&) -> Result { return dump(i); }),
                 cmd("shell_version", [](const json&) -> Result { return dump("gtk3-webkit2gtk-4.1"); }),
                 cmd("bundle_type", [](const json&) -> Result { return dump("deb"); }),
                 cmd("supports_multiple_windows", [](const json&) -> Result { return "false"; }),
                 cmd("register_listener", [](const json&) -> Result { return "null"; }),
                 cmd("remove_listener", [](const json&) -> Result { return "null"; })}};
}

// emit and emit_to share one handler, which does not read a target, so both deliver in the same
// way.
Plugin event_plugin(const PluginContext& ctx) {
  auto emit = ctx.emit;
  auto forward = [emit](const json& args) -> Result {
    auto event = string_arg(args, "event");
    if (!event) return missing("event");
    // A missing payload is sent as null. Without an emit function the event is dropped and the
    // command still succeeds.
    if (emit) emit(*event, dump(args.value("payload", json())));
    return "null";
  };
  return Plugin{"event",
                {cmd("emit", forward), cmd("emit_to", forward),
                 // Listening happens inside the page's bridge; these only acknowledge.
                 cmd("listen", [](const json&) -> Result { return "0"; }),
                 cmd("unlisten", [](const json&) -> Result { return "null"; })}};
}

Plugin log_plugin() {
  return Plugin{"log", {cmd("log", [](const json& args) -> Result {
                  auto message = string_arg(args, "message").value_or("");
                  // Lower numbers are more severe. Without a level, 3 gives Info; values outside 1
                  // to 5 fall to the nearest end, so 0 is Error and 9 is Trace.
                  int level = args.value("level", 3);
                  auto lv = level <= 1 ? obs::Level::Error
                            : level == 2 ? obs::Level::Warn
                            : level == 3 ? obs::Level::Info
                            : level == 4 ? obs::Level::Debug
                                         : obs::Level::Trace;
                  // The message is an argument, not the format string, so braces in the page's
                  // text are printed as they are.
                  KZ_LOG(lv, "webview", "{}", message);
                  return "null";
                })}};
}

Plugin store_plugin(const PluginContext& ctx) {
  // Every handler holds a share of this one registry, so all of them see the same cached stores
  // and it lives as long as any handler does.
  auto reg = std::make_shared<StoreRegistry>(ctx.data_dir);
  // Adapts a function of arguments, data and dirty flag to a plain handler. Name checking,
  // locking, loading and saving all happen in StoreRegistry::with, so the functions below only
  // touch the data.
  auto keyed = [reg](auto fn) {
    return [reg, fn](const json& args) -> Result { return reg->with(args, [&](json& d, bool& dirty) { return fn(args, d, dirty); }); };
  };
  return Plugin{
      "store",
      {cmd("load", keyed([](const json& a, json&, bool&) -> Result { return dump(a.value("path", "")); })),
       cmd("get_store", keyed([](const json& a, json&, bool&) -> Result { return dump(a.value("path", "")); })),
       cmd("get", keyed([](const json& a, json& d, bool&) -> Result {
             auto key = string_arg(a, "key");
             if (!key) return missing("key");
             auto it = d.find(*key);
             // An absent key and a stored null both answer null; has tells them apart.
             return it == d.end() ? std::string("null") : dump(*it);
           })),
       cmd("has", keyed([](const json& a, json& d, bool&) -> Result {
             auto key = string_arg(a, "key");
             if (!key) return missing("key");
             return d.contains(*key) ? "true" : "false";
           })),
       cmd("set", keyed([](const json& a, json& d, bool& dirty) -> Result {
             auto key = string_arg(a, "key");
             if (!key) return missing("key");
             // A missing value is stored as null. The store counts as changed even if the new
             // value equals the old one.
             d[*key] = a.value("value", json());
             dirty = true;
             return "null";
           })),
       cmd("delete", keyed([](const json& a, json& d, bool& dirty) -> Result {
             auto key = string_arg(a, "key");
             if (!key) return missing("key");
             bool removed = d.erase(*key) > 0;
             // Deleting a key that is not there leaves the file unwritten.
             dirty = removed;
             return removed ? "true" : "false";
           })),
       cmd("clear", keyed([](const json&, json& d, bool& dirty) -> Result {
             d = json::object();
             dirty = true;
             return "null";
           })),
       cmd("reset", keyed([](const json&, json& d, bool& dirty) -> Result {
             // Same effect as clear, because no default values are kept to return to.
             d = json::object();
             dirty = true;
             return "null";
           })),
       cmd("keys", keyed([](const json&, json& d, bool&) -> Result {
             json keys = json::array();
             // The json object keeps its keys sorted, so keys, values and entries list items in
             // the same order, by key and not by insertion.
             for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
             return dump(keys);
           })),
       cmd("values", keyed([](const json&, json& d, bool&) -> Result {
             json values = json::array();
             for (const auto& v : d) values.push_back(v);
             return dump(values);
           })),
       cmd("entries", keyed([](const json&, json& d, bool&) -> Result {
             json entries = json::array();
             for (auto it = d.begin(); it != d.end(); ++it) entries.push_back(json::array({it.key(), it.value()}));
             return dump(entries);
           })),
       cmd("length", keyed([](const json&, json& d, bool&) -> Result { return std::to_string(d.size()); })),
       cmd("save", [reg](const json& a) { return reg->save(a); }),
       cmd("reload", [reg](const json& a) { return reg->reload(a); })}};
}

// Gives the locale in the form the page expects from a language tag: "de_DE.UTF-8" becomes
// "de-DE".
std::string environment_locale() {
  // The first of these that is set decides; the C library's own locale is not asked, as it
  // stays "C" wherever the named locale is not generated on the machine.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so the next one is tried.
    if (value == nullptr || *value == '\0') continue;
    std::string loc = value;
    if (const auto cut = loc.find_first_of(".@"); cut != std::string::npos) loc.resize(cut);
    // Leaves the loop instead of trying the next name: LC_ALL=C with LANG=fr_FR still gives
    // "en-US". The cut comes first, so "C.UTF-8" is recognized as "C".
    if (loc.empty() || loc == "C" || loc == "POSIX") break;
    for (auto& c : loc)
      if (c == '_') c = '-';
    return loc;
  }
  return "en-US";
}

Plugin os_plugin() {
  // Zeroed so that the fields read as empty strings if uname fails. The machine and release are
  // read once, when the plugin is built.
  utsname u{};
  ::uname(&u);
  std::string arch = u.machine;
  // Both names mean the same architecture, so the page sees just one of them.
  if (arch == "amd64") arch = "x86_64";
  std::string release = u.release;
  const std::string loc = environment_locale();
  return Plugin{"os",
                {cmd("arch", [arch](const json&) -> Result { return dump(arch); }),
                 cmd("exe_extension", [](const json&) -> Result { return dump(""); }),
                 cmd("family", [](const json&) -> Result { return dump("unix"); }),
                 cmd("locale", [loc](const json&) -> Result { return dump(loc); }),
                 cmd("os_type", [](const json&) -> Result { return dump("linux"); }),
                 cmd("platform", [](const json&) -> Result { return dump("linux"); }),
                 cmd("version", [release](const json&) -> Result { return dump(release); })}};
}

Plugin path_plugin(const PluginContext& ctx) {
  // Two names lead to the same data folder. The temporary folder is looked up here once, not at
  // each call.
  std::map<std::string, fs::path> dirs{{"appData", ctx.data_dir},  {"appLocalData", ctx.data_dir},
                                       {"appCache", ctx.cache_dir}, {"appLog", ctx.log_dir},
                                       {"home", ctx.home_dir},      {"temp", fs::temp_directory_path()}};
  // A missing path is treated as an empty one, so the commands using this answer for "" instead of
  // failing.
  auto path_of = [](const json& a) { return fs::path(string_arg(a, "path").value_or("")); };
  return Plugin{
      "path",
      {cmd("basename", [path_of](const json& a) -> Result { return dump(path_of(a).filename().string()); }),
       cmd("dirname", [path_of](const json& a) -> Result { return dump(path_of(a).parent_path().string()); }),
       cmd("extname", [path_of](const json& a) -> Result {
         auto e = path_of(a).extension().string();
         // The extension comes with its dot, which is cut off: "a.tar.gz" gives "gz", while
         // ".profile" has no extension and gives an empty string.
         return dump(e.empty() ? e : e.substr(1));
       }),
       cmd("is_absolute", [path_of](const json& a) -> Result { return path_of(a).is_absolute() ? "true" : "false"; }),
       cmd("normalize", [path_of](const json& a) -> Result { return dump(normalize_path(path_of(a).string())); }),
       cmd("join", [](const json& a) -> Result {
         // Parts that are not strings are skipped. An absolute part replaces what came before it,
         // so "a" and "/b" give "/b".
         fs::path p;
         if (auto it = a.find("paths"); it != a.end() && it->is_array())
           for (const auto& part : *it)
             if (part.is_string()) p /= part.get<std::string>();
         return dump(normalize_path(p.string()));
       }),
       cmd("resolve", [](const json& a) -> Result {
         // Like join, but starting from the working directory at the time of the call, so "x"
         // under /tmp gives "/tmp/x".
         fs::path p = fs::current_path();
         if (auto it = a.find("paths"); it != a.end() && it->is_array())
           for (const auto& part : *it)
             if (part.is_string()) p /= part.get<std::string>();
         return dump(normalize_path(p.string()));
       }),
       cmd("resolve_directory", [dirs](const json& a) -> Result {
         auto dir = string_arg(a, "directory");
         if (!dir) return missing("directory");
         auto it = dirs.find(*dir);
         // A folder left empty in the context is reported as unknown; joining onto it would give a
         // path relative to the working directory.
         if (it == dirs.end() || it->second.empty()) return std::unexpected("unknown directory " + *dir);
         fs::path p = it->second;
         if (auto sub = string_arg(a, "path"); sub && !sub->empty()) p /= *sub;
         return dump(normalize_path(p.string()));
       })}};
}

// Without the matching callback in the context, exit and restart do nothing and still answer null.
// The exit code is 0 when none is given.
Plugin process_plugin(const PluginContext& ctx) {
  auto exit = ctx.exit;
  auto restart = ctx.restart;
  return Plugin{"process",
                {cmd("exit", [exit](const json& a) -> Result {
                   if (exit) exit(a.value("code", 0));
                   return "null";
                 }),
                 cmd("restart", [restart](const json&) -> Result {
                   if (restart) restart();
                   return "null";
                 })}};
}

// Shares the DeepLinks object instead of copying its state, so links that arrive after the plugin
// is built are returned too.
Plugin deep_link_plugin(std::shared_ptr<DeepLinks> links) {
  return Plugin{"deep-link", {cmd("get_current", [links](const json&) -> Result {
                  auto cur = links->current();
                  // Null means that no batch is held, as opposed to an array of URLs.
                  return cur ? dump(*cur) : std::string("null");
                })}};
}

}  // namespace kz::shell
