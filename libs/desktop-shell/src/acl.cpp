/*
 * Decides what the main window's page may ask for: plugin commands are looked up in a fixed table,
 * URLs are routed or refused by their scheme, and paths are judged against a list of folder roots.
 * A scope is built from its roots and then given its optional parts, a system view and a check for
 * named files; the two functions here that build scopes set the view and leave the check to their
 * caller. A path goes through PathScope::resolve, which asks the named-file check first, resolves
 * links next and compares with the roots last.
 */
#include "desktop-shell/acl.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>

#include <sys/stat.h>

#include "fs-support/volume.hpp"

namespace kz::shell {
namespace {

// The command list does not own its strings' array: it stays valid because the table is
// brace-initialised at namespace scope. A Grant filled in inside a function and copied out would
// leave the list dangling.
struct Grant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The main window's permissions, plugin by plugin.
const std::array<Grant, 19> kMainWindowGrants{{
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"exists", "mkdir", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
            "read_text_file_lines_next", "stat"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"crash-report", {"breadcrumb", "envelope"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
               "save", "set", "values"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "internal_toggle_maximize",
                "start_dragging"}},
}};

}  // namespace

// Splits at the first bar, so "plugin:a|b|c" gives command "b|c". Without a bar the command is
// empty, which no grant lists, so such a call is refused later rather than here.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return PluginCommand{name, {}};
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

// Both names must match exactly, case included. Being in the table is not enough for a plugin:
// "fs" is there, yet "write_file" is refused because its grant does not list it.
bool main_window_allows(std::string_view plugin, std::string_view command) {
  auto grant = std::find_if(kMainWindowGrants.begin(), kMainWindowGrants.end(),
                            [&](const Grant& g) { return g.plugin == plugin; });
  if (grant == kMainWindowGrants.end()) return false;
  return std::find(grant->commands.begin(), grant->commands.end(), command) != grant->commands.end();
}

std::string acl_refusal(std::string_view name) {
  std::string s = "Command ";
  s.append(name).append(" not allowed by ACL");
  return s;
}

namespace {

namespace fs = std::filesystem;

// Folders that do not exist yet are accepted: links are followed in the part that exists and the
// rest is normalised as text. On an error the root is kept, normalised as text only.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  return ec ? root.lexically_normal() : r;
}

// Compares whole path components: with root "/a/home", "/a/homework" fails because the character
// after the prefix is 'w', not '/'. The root must carry no trailing slash; "/" needs its own case
// since the character after it is already part of a name.
bool is_at_or_below(const std::string& root, const std::string& path) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

// The first list is resolved through the file system; the second is taken as real paths already
// and only tidied as text. Unusable entries are skipped without an error, so a scope may end up
// with no roots and then contain nothing.
PathScope::PathScope(const std::vector<fs::path>& roots, const std::vector<fs::path>& real_roots) {
  auto add = [&](fs::path r) {
    if (std::find(roots_.begin(), roots_.end(), r) == roots_.end()) roots_.push_back(std::move(r));
  };
  for (const auto& root : roots) {
    // A relative root would otherwise be resolved against the working directory of the process.
    if (root.empty() || !root.is_absolute()) continue;
    // The file system's root holds the system's own folders: never a folder of the page's (a
    // service's account has "/" as its home).
    fs::path resolved = resolved_root(root);
    // Tested after resolving, so a link that leads to "/" is dropped as well.
    if (resolved == resolved.root_path()) continue;
    add(std::move(resolved));
  }
  for (const auto& root : real_roots) {
    if (!root.is_absolute() || root.native().find('\0') != std::string::npos) continue;
    // Normalising keeps a final slash, as in "/mnt/Disk/", and is_at_or_below would then match
    // nothing below the folder. The loop strips it but leaves a lone "/", which the next test
    // drops.
    std::string text = root.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") continue;
    add(fs::path(std::move(text)));
  }
}

// Compares text only and follows no links, so callers must pass a path that is already resolved.
bool PathScope::contains(const fs::path& resolved) const {
  const std::string& p = resolved.native();
  return std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) { return is_at_or_below(root.native(), p); });
}

// The home given here does not become a root; it only tells admits whose home to use when it looks
// for system folders.
void PathScope::set_named_files(NamedFileCheck check, fs::path home) {
  named_ = std::move(check);
  home_ = std::move(home);
}

// With a view set, the roots are compared with the path the view answers, not the resolved one;
// when the view has no answer, the path is refused.
bool PathScope::within_roots(const fs::path& resolved) const {
  const std::optional<fs::path> seen = view_ ? view_(resolved) : std::optional<fs::path>(resolved);
  return seen && contains(*seen);
}

// Tries the roots first and the named files second. The system-folder test comes before the check
// is asked, so an item that names "/etc/passwd" cannot open it.
bool PathScope::admits(const fs::path& resolved, const fs::path& requested) const {
  const std::optional<fs::path> seen = view_ ? view_(resolved) : std::optional<fs::path>(resolved);
  if (seen && contains(*seen)) return true;
  // A file the person imported opens wherever it lies, judged where the system reaches it: never
  // inside the system's own folders, through whichever mount, link or ".." it is asked for.
  if (!named_ || !seen) return false;
  fs_support::VolumeRoots roots = fs_support::volume_roots();
  if (!home_.empty()) roots.home = home_.string();
  if (fs_support::system_folder_of(seen->native(), roots)) return false;
  std::vector<fs::path> spellings{resolved};
  if (*seen != resolved) spellings.push_back(*seen);
  // The path as asked for names the same file only when the system follows it as written: not
  // with "." or ".." in it (a link before a ".." leads elsewhere than the text says). And only
  // when it is no link itself: a link names no file of its own, so one an item names (a file
  // since replaced by a link) opens only where an item names what it leads to.
  const auto plain = [](const fs::path& p) {
    return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == "." || part == ".."; });
  };
  // lstat looks at the last component itself instead of following it. A path that cannot be
  // examined counts as no link.
  const auto is_link = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // Example: clip.mp4 was replaced by a link to /home/bob/diary.txt. Its own spelling is left out,
  // so the check sees just the diary's path and answers Opens only if an item names that.
  if (!requested.empty() && requested.is_absolute() && plain(requested) && !is_link(requested)) {
    fs::path asked = requested.lexically_normal();
    if (std::find(spellings.begin(), spellings.end(), asked) == spellings.end()) spellings.push_back(std::move(asked));
  }
  return named_(spellings).kind == NamedFileVerdict::Kind::Opens;
}

// Asks the check about every spelling gathered, without judging roots or system folders. Unlike
// admits it also offers a link's own path, so an Opens from here is provisional: resolve still has
// to pass the path through admits.
NamedFileVerdict PathScope::named_verdict(const fs::path& requested) const {
  if (!named_ || requested.empty() || !requested.is_absolute() || requested.native().find('\0') != std::string::npos) {
    return {};
  }
  std::vector<fs::path> spellings;
  const auto add = [&](fs::path p) {
    if (!p.empty() && std::find(spellings.begin(), spellings.end(), p) == spellings.end()) spellings.push_back(std::move(p));
  };
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(requested, ec);
  // A path that cannot be resolved is not given up here: its written form may still be one an item
  // names, and the check can then say why it does not open.
  if (!ec) {
    add(resolved);
    if (view_) {
      if (auto seen = view_(resolved)) add(std::move(*seen));
    }
  }
  // As written, when the system follows it as written (no "." or "..").
  if (std::none_of(requested.begin(), requested.end(), [](const fs::path& part) { return part == "." || part == ".."; })) {
    add(requested.lexically_normal());
  }
  return named_(spellings);
}

// On success returns the resolved path, the one that was judged, which may differ from the path
// asked for. The file need not exist.
std::expected<fs::path, std::string> PathScope::resolve(const fs::path& requested) const {
  if (requested.empty()) return std::unexpected(std::string("empty path"));
  if (!requested.is_absolute()) return std::unexpected("forbidden path: " + requested.native() + " is not absolute");
  // C calls such as lstat stop at a NUL, so the path they reach would differ from the text
  // compared here.
  if (requested.native().find('\0') != std::string::npos) return std::unexpected(std::string("forbidden path: it holds a NUL byte"));
  // A path an item of the open library names is the library's to answer for, on every route of
  // the page: it opens only when the one road to an item's file opens that item's file, and
  // otherwise the answer is the library's.
  const NamedFileVerdict verdict = named_verdict(requested);
  // Missing and Refused end the matter even for a path inside the roots.
  switch (verdict.kind) {
    case NamedFileVerdict::Kind::Missing:
      return std::unexpected("item file not on this computer: " + requested.native() + ": " + verdict.reason);
    case NamedFileVerdict::Kind::Refused:
      return std::unexpected("item file refused: " + requested.native() + ": " + verdict.reason);
    case NamedFileVerdict::Kind::Opens:
    case NamedFileVerdict::Kind::NotNamed:
      break;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(requested, ec);
  if (ec) return std::unexpected("cannot resolve " + requested.native() + ": " + ec.message());
  // Only an Opens verdict gives access to the wider rule of admits; a path no item names must lie
  // within the roots.
  if (verdict.kind == NamedFileVerdict::Kind::Opens ? admits(resolved, requested) : within_roots(resolved)) return resolved;
  std::string message = "forbidden path: " + requested.native();
  // Compared with the normalised request, so "/h/a/../b" becoming "/h/b" adds nothing, while a
  // path changed by a link shows where it led.
  if (resolved != requested.lexically_normal()) message += " (resolves to " + resolved.native() + ")";
  return std::unexpected(message + " is outside the allowed folders");
}

// Holds its own copy of the home, so the view may outlive the argument. The volume roots are asked
// for again on each call rather than fixed when the view is made.
SystemPathView mount_table_system_view(const fs::path& home) {
  return [home](const fs::path& resolved) -> std::optional<fs::path> {
    fs_support::VolumeRoots roots = fs_support::volume_roots();
    if (!home.empty()) roots.home = home.string();
    auto seen = fs_support::system_path_of(resolved.native(), roots);
    if (!seen) return std::nullopt;
    return fs::path(std::move(*seen));
  };
}

// The home passes through the same filter as the other roots: a home of "/" adds nothing, and the
// application folders remain.
PathScope main_window_fs_scope(const std::vector<fs::path>& app_dirs, const fs::path& home, SystemPathView system_view) {
  std::vector<fs::path> roots = app_dirs;
  roots.push_back(home);
  PathScope scope(roots);
  scope.set_system_view(std::move(system_view));
  return scope;
}

// Home and removable roots are resolved through links, while volume mounts go in as real paths,
// because a mount table already lists them that way.
PathScope main_window_opener_scope(const fs::path& home, const std::vector<std::string>& removable_roots,
                                   const std::vector<std::string>& volume_mounts, SystemPathView system_view) {
  std::vector<fs::path> roots{home};
  for (const auto& r : removable_roots) roots.emplace_back(r);
  PathScope scope(roots, std::vector<fs::path>(volume_mounts.begin(), volume_mounts.end()));
  scope.set_system_view(std::move(system_view));
  return scope;
}

// Only classifies the URL and opens nothing. Schemes are an allow list, so "file:", "javascript:"
// and "ftp:" fall through to the last refusal.
std::expected<UrlRoute, std::string> main_window_opener_url(std::string_view url) {
  auto refuse = [&](const char* why) { return std::unexpected("URL not allowed: " + std::string(url) + " (" + why + ")"); };
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("no scheme");
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return refuse("malformed scheme");
  }
  // The cast matters where char is signed: bytes of 0x80 and above would be negative, count as
  // below 0x20 and be refused.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return refuse("control characters or spaces");
  std::string_view rest = url.substr(colon + 1);
  auto host_given = [&] {
    if (!rest.starts_with("//")) return false;
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return !authority.empty() && !authority.starts_with(':');
  };
  if (scheme == "http" || scheme == "https") {
    if (!host_given()) return refuse("no host");
    return UrlRoute::DefaultHandler;
  }
  if (scheme == "mailto" || scheme == "tel") {
    if (rest.empty()) return refuse("nothing after the scheme");
    return UrlRoute::DefaultHandler;
  }
  if (scheme == "smb" || scheme == "nfs") {
    if (!host_given()) return refuse("no host");
    return UrlRoute::FileManager;
  }
  return refuse("its scheme is not one the opener opens");
}

}  // namespace kz::shell
