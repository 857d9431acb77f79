/*
 * Checks model specs and derives names and addresses from them, without touching the disk or the
 * network. validate_spec ties the rules together: ids and versions must be single path components,
 * digests lowercase hex, and file names relative paths that do not climb out of the model folder.
 * Code that builds paths from a spec depends on these rules. The other functions translate hub
 * addresses to their mirror form and write the JSON for credits and files.
 */
#include "model-store/spec.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kz::model_store {
namespace {

// The empty string needs its own test because all_of is true for an empty range, and "." and ".."
// consist of allowed characters but would name another folder. With slashes excluded as well, the
// result is always one path component.
bool plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string in_backticks(std::string_view s) { return "`" + std::string(s) + "`"; }

}  // namespace

std::optional<DownloadSource> parse_download_source(std::string_view text) {
  if (text == "official") return DownloadSource::Official;
  if (text == "hf_mirror") return DownloadSource::HfMirror;
  return std::nullopt;
}

// Works on the text alone, so links on disk play no part. "./a/./b" gives "a/b", and both "" and
// "." give an empty string, which validate_spec refuses separately.
std::optional<std::string> normalize_relative_path(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::string out;
  size_t at = 0;
  // Includes path.size() so that the piece after a trailing slash is visited as an empty part; the
  // following step sets at to size + 1 and ends the loop.
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A file unit's own name is added unless it is already listed; an archive's name is not a file
// inside it and is left out.
std::vector<std::string> required_file_list(const ModelSpec& spec) {
  std::vector<std::string> out = spec.required_files;
  if (spec.kind == ModelSpecKind::File && std::find(out.begin(), out.end(), spec.name) == out.end()) {
    out.push_back(spec.name);
  }
  return out;
}

// Returns the message of the first rule broken, or nothing for a valid spec. The order of the
// checks is part of the behaviour, since the tests compare exact messages.
std::optional<std::string> validate_spec(const ModelSpec& spec) {
  for (auto [label, value] : {std::pair<const char*, const std::string*>{"id", &spec.id}, {"version", &spec.version}}) {
    if (!plain_name(*value)) return std::string(label) + " " + in_backticks(*value) + " is not a plain [A-Za-z0-9._-] name";
  }
  if (!lower_hex64(spec.sha256)) return "sha256 " + in_backticks(spec.sha256) + " is not 64 lowercase hex digits";
  for (const auto& f : spec.unpacked) {
    if (!lower_hex64(f.sha256)) return "sha256 " + in_backticks(f.sha256) + " is not 64 lowercase hex digits";
  }
  // An empty list is allowed and skips this check. Otherwise both lists are sorted and compared
  // with their duplicates, so the order is free, but {a, a} does not match {a, b}.
  if (!spec.unpacked.empty()) {
    std::vector<std::string> names;
    for (const auto& f : spec.unpacked) names.push_back(f.name);
    auto required = required_file_list(spec);
    std::sort(names.begin(), names.end());
    std::sort(required.begin(), required.end());
    if (names != required) return "`unpacked` must list exactly the required files";
  }
  std::vector<const std::string*> paths;
  for (const auto& r : spec.required_files) paths.push_back(&r);
  paths.push_back(&spec.name);
  for (const std::string* p : paths) {
    auto normal = normalize_relative_path(*p);
    if (!normal || normal->empty()) return in_backticks(*p) + " is not a relative path inside the model directory";
  }
  return std::nullopt;
}

std::optional<std::string> mirror_url(std::string_view url, const MirrorHosts& hosts) {
  if (hosts.hub.empty() || hosts.mirror.empty()) return std::nullopt;
  const std::string prefix = "https://" + hosts.hub + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  return "https://" + hosts.mirror + "/" + std::string(url.substr(prefix.size()));
}

// An address without a slash, or ending in one, comes back whole, so the result is empty only for
// an empty address.
std::string url_file_name(std::string_view url) {
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == url.size()) return std::string(url);
  return std::string(url.substr(slash + 1));
}

// The ordered JSON type keeps keys in the order of these assignments, so moving a line changes the
// output.
void to_json(nlohmann::ordered_json& j, const ModelCredit& c) {
  j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["author"] = c.author;
  j["license"] = c.license;
  j["homepage"] = c.homepage;
}

void to_json(nlohmann::ordered_json& j, const ModelFile& f) {
  j = nlohmann::ordered_json::object();
  j["name"] = f.name;
  j["url"] = f.url;
  // The key is written even without a mirror address, as null. Both branches are wrapped in the
  // JSON type because the conditional needs one common type.
  j["mirrorUrl"] = f.mirror_url ? nlohmann::ordered_json(*f.mirror_url) : nlohmann::ordered_json(nullptr);
  j["size"] = f.size;
  j["installed"] = f.installed;
}

}  // namespace kz::model_store
