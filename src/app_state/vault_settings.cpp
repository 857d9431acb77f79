/*
 * Loads, checks and saves two vault settings: the pattern of encrypted file names and the
 * auto-lock rules. Decoding is strict about types, and the loaders turn a failed decode into a
 * fallback, so start-up always gets a usable value. Saving runs the other way, from memory to JSON
 * text to an atomic write, and a store changes only after its file was written.
 */
#include "app_state/vault_settings.hpp"

#include <nlohmann/json.hpp>

#include "e2e-core/app_values.hpp"
#include "fs-support/file.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/file_name.hpp"
#include "util-common/json.hpp"

namespace kz::app {
namespace {

constexpr const char* kVaultSettingsTarget = "kelmo_zib_lib::app::bootstrap";
using Json = nlohmann::json;

// A text member, or the empty text when absent; none when present with another type.
std::optional<std::string> text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  // Absent and wrong are kept apart: {"prefix": "clip"} decodes with an empty suffix, while
  // {"prefix": 5} makes the caller refuse the whole pattern.
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// {prefix, suffix} from an object or a two-element array of texts.
std::optional<FileNameConfig> decode_pattern(const Json& value) {
  // Reached only through the legacy settings key, since read_pattern_file accepts nothing but an
  // object. The order is prefix, then suffix: ["clip", "kze"].
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return FileNameConfig{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto prefix = text_or_empty(value, "prefix");
  auto suffix = text_or_empty(value, "suffix");
  if (!prefix || !suffix) return std::nullopt;
  return FileNameConfig{std::move(*prefix), std::move(*suffix)};
}

// How a file named with this extension would end like one of the app's own unfinished files,
// which the start-up sweeps look for; none when it does not. Letters are compared in either case
// (on a volume that ignores case the two spellings name one file), and trailing dots do not count
// (FAT volumes drop them from names).
std::optional<std::string> reserved_ending(std::string_view extension) {
  while (extension.ends_with('.')) extension.remove_suffix(1);
  // The "x." stands for the rest of a file name and supplies the dot in front of the extension.
  // "Kze.PARTIAL.." becomes "x.kze.partial" and matches ".partial"; "partials" becomes
  // "x.partials" and does not.
  std::string name = "x.";
  for (char c : extension) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto config = e2e_core::application_core_config();
  for (const std::string& ending : {config.partial_suffix + config.checkpoint_suffix, config.partial_suffix}) {
    if (name.ends_with(ending)) return "\"" + ending + "\"";
  }
  if (fs_support::is_interrupted_write_name(name)) return std::string("\".tmp.\" and 16 hexadecimal digits");
  return std::nullopt;
}

// A missing file, an unreadable one and invalid JSON all give none; callers cannot tell them apart
// and treat them alike.
std::optional<Json> read_json(const std::filesystem::path& file) {
  auto text = fs_support::read_file_to_string(file);
  if (!text) return std::nullopt;
  auto parsed = util::parse_json_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<FileNameConfigState> read_pattern_file(const std::filesystem::path& file) {
  auto json = read_json(file);
  if (!json || !json->is_object()) return std::nullopt;
  auto pattern = decode_pattern(*json);
  if (!pattern) return std::nullopt;
  // A file without the flag counts as finished. A flag that is not a boolean rejects the whole
  // file, pattern included.
  bool incomplete = false;
  if (auto it = json->find("incomplete"); it != json->end()) {
    if (!it->is_boolean()) return std::nullopt;
    incomplete = it->get<bool>();
  }
  return FileNameConfigState{std::move(*pattern), incomplete};
}

FileNameConfig legacy_or_default(const std::filesystem::path& settings_file) {
  auto settings = read_json(settings_file);
  if (!settings || !settings->is_object()) return default_file_name_config();
  // One flat key with a dot in its name, not a path: a member inside an "e2e" object is not found.
  auto it = settings->find("e2e.encryptedFileNameConfig");
  if (it == settings->end()) return default_file_name_config();
  auto pattern = decode_pattern(*it);
  // The check only accepts or refuses here. The pattern is returned as stored, not in its trimmed
  // form.
  if (!pattern || !validate_file_name_config(*pattern)) return default_file_name_config();
  return *pattern;
}

std::expected<void, std::string> write_pretty(const std::filesystem::path& file, const std::string& text) {
  if (auto w = fs_support::write_file_atomic(file, text); !w) return std::unexpected(w.error().message());
  return {};
}

}  // namespace

FileNameConfig default_file_name_config() { return FileNameConfig{"", "kze"}; }

std::expected<FileNameConfig, std::string> validate_file_name_config(const FileNameConfig& config) {
  // Both helpers can fail or succeed without a value. A failure refuses the pattern; no value
  // means nothing is left of the text and becomes the empty string at the end.
  auto prefix = util::file_name_segment(config.prefix);
  if (!prefix) return std::unexpected("prefix " + std::string(util::to_string(prefix.error())));
  auto suffix = util::sanitize_file_name_segment(config.suffix);
  if (!suffix) return std::unexpected("extension " + std::string(util::to_string(suffix.error())));
  // Only the suffix is tested, because it decides how a name ends: the prefix "partial" is
  // allowed, the suffix "partial" is not.
  if (*suffix) {
    if (auto ending = reserved_ending(**suffix)) {
      return std::unexpected("extension must not end in " + *ending + ": the app names its own unfinished files that way");
    }
  }
  return FileNameConfig{prefix->value_or(""), suffix->value_or("")};
}

std::expected<void, std::string> write_file_name_config(const std::filesystem::path& file,
                                                        const FileNameConfigState& state) {
  // ordered_json keeps the order of insertion; plain json would sort the keys and put "incomplete"
  // first.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["prefix"] = state.config.prefix;
  j["suffix"] = state.config.suffix;
  j["incomplete"] = state.incomplete;
  return write_pretty(file, j.dump(2));
}

FileNameConfigState read_file_name_config_store(const FileNameConfigStore& store) { return store.get(); }

std::expected<void, std::string> persist_file_name_config(FileNameConfigStore& store, const std::filesystem::path& file,
                                                          bool incomplete) {
  // Works on a copy, so a failed write returns with the store still holding the old flag.
  FileNameConfigState next = store.get();
  next.incomplete = incomplete;
  if (auto w = write_file_name_config(file, next); !w) return w;
  store.set(std::move(next));
  return {};
}

FileNameConfigState load_file_name_config(const AppPaths& paths) {
  FileNameConfigState state;
  if (auto stored = read_pattern_file(paths.file_name_config_file)) {
    state = std::move(*stored);
  } else {
    // A file that exists but does not decode ends up here like a missing one and is overwritten.
    // The next start then finds a file and no longer consults the legacy key.
    state = FileNameConfigState{legacy_or_default(paths.settings_file), false};
    // A failed write is only logged: the pattern in memory is still usable, and the next start
    // tries again.
    if (auto w = write_file_name_config(paths.file_name_config_file, state); !w) {
      KZ_WARN(kVaultSettingsTarget, "[e2e] could not persist the encrypted file name pattern: {}", w.error());
    }
  }
  // Matters for a pattern read from the file, since the legacy branch has already validated its
  // own. The stored incomplete flag is dropped together with the pattern it belonged to.
  if (!validate_file_name_config(state.config)) return FileNameConfigState{default_file_name_config(), false};
  return state;
}

namespace {
std::expected<AutoLockConfig, std::string> auto_lock_config_from_json(const Json& j) {
  AutoLockConfig out;
  // Null pointers mark absent members, so the object form and the array form share the checks
  // below, and an absent member keeps its default.
  const Json* on = nullptr;
  const Json* idle = nullptr;
  const Json* shortcut = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("onSleepOrScreenLock"); it != j.end()) on = &*it;
    if (auto it = j.find("idleMinutes"); it != j.end()) idle = &*it;
    if (auto it = j.find("panicShortcut"); it != j.end()) shortcut = &*it;
  } else if (j.is_array() && j.size() == 3) {
    on = &j[0];
    idle = &j[1];
    shortcut = &j[2];
  } else {
    return std::unexpected("expected an object or an array of three values");
  }
  if (on) {
    // JSON null is refused here, unlike for the other two values: [null, 7, null] is an error.
    if (!on->is_boolean()) return std::unexpected("field `onSleepOrScreenLock`: expected a boolean");
    out.on_sleep_or_screen_lock = on->get<bool>();
  }
  if (idle && !idle->is_null()) {
    // The signed test comes first so that -1 is not read as a huge unsigned number. It also
    // refuses values from 2^63 up, which turn negative as int64_t. 4294967295 passes, 4294967296
    // and 7.5 do not.
    if (!idle->is_number_integer() || idle->get<int64_t>() < 0 || idle->get<uint64_t>() > UINT32_MAX) {
      return std::unexpected("field `idleMinutes`: expected an unsigned 32-bit integer or null");
    }
    out.idle_minutes = static_cast<uint32_t>(idle->get<uint64_t>());
  }
  if (shortcut && !shortcut->is_null()) {
    if (!shortcut->is_string()) return std::unexpected("field `panicShortcut`: expected a string or null");
    out.panic_shortcut = shortcut->get<std::string>();
  }
  return out;
}
}  // namespace

std::expected<AutoLockConfig, std::string> parse_auto_lock_config(std::string_view text) {
  auto parsed = util::parse_json_strict(text);
  if (!parsed) return std::unexpected("expected an object or an array of three values");
  return auto_lock_config_from_json(*parsed);
}

AutoLockConfig load_auto_lock_config(const std::filesystem::path& file) {
  auto text = fs_support::read_file_to_string(file);
  if (!text) return {};
  // One bad field discards the others as well: {"onSleepOrScreenLock": false, "idleMinutes": -1}
  // loads as the plain defaults, with the sleep lock on.
  return parse_auto_lock_config(*text).value_or(AutoLockConfig{});
}

std::string auto_lock_config_text(const AutoLockConfig& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["onSleepOrScreenLock"] = config.on_sleep_or_screen_lock;
  // An unset value is written as null rather than left out, and the parser reads null back as
  // unset, so saving and loading give the same configuration.
  j["idleMinutes"] = config.idle_minutes ? nlohmann::ordered_json(*config.idle_minutes) : nlohmann::ordered_json();
  j["panicShortcut"] = config.panic_shortcut ? nlohmann::ordered_json(*config.panic_shortcut) : nlohmann::ordered_json();
  return j.dump(2);
}

std::expected<void, std::string> save_auto_lock_config(AutoLockStore& store, const std::filesystem::path& file,
                                                       const AutoLockConfig& config) {
  // The file comes first: if the write fails, the store keeps the settings that were in force.
  if (auto w = write_pretty(file, auto_lock_config_text(config)); !w) return w;
  store.set(config);
  return {};
}

}  // namespace kz::app
