/*
 * Chooses file names: a free sibling for a new file, a time-stamped name for a damaged one, and a
 * folder layout derived from an id. Only the quarantine changes the disk, through the write gate;
 * the others just return paths.
 */
#include "fs-support/paths.hpp"

#include <optional>
#include <string>

#include <sys/stat.h>

#include "fs-support/write_gate.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"
#include "util-common/time.hpp"

namespace kz::fs_support {
namespace {

// Also true for a link whose target is missing.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// False for a link whose target is missing, and whenever stat fails for another reason.
bool exists_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Usable text: present, valid UTF-8 and not blank.
std::optional<std::string> usable(std::optional<std::string_view> s) {
  if (!s || !util::is_valid_utf8(*s) || util::is_blank(*s)) return std::nullopt;
  return std::string(*s);
}

}  // namespace

// Creates nothing, so the returned name is free only as of the moment it was checked.
std::filesystem::path unique_path(const std::filesystem::path& path, std::string_view fallback_stem) {
  if (!exists_follow(path)) return path;
  const auto name = util::final_file_name(path);
  std::optional<std::string_view> stem_part;
  std::optional<std::string_view> ext_part;
  if (name) {
    const std::string_view n = *name;
    const size_t dot = n.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
      stem_part = n;  // ".profile" is all stem
    } else {
      stem_part = n.substr(0, dot);
      ext_part = n.substr(dot + 1);
    }
  }
  const std::string stem = usable(stem_part).value_or(std::string(fallback_stem));
  // An empty or blank extension is dropped, so "b." leads to "b (1)" without a dot.
  const std::optional<std::string> ext = usable(ext_part);
  const std::filesystem::path dir = util::non_empty_parent(path);
  const bool bare = !path.has_parent_path() || path.parent_path().empty();
  for (uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (ext) candidate += "." + *ext;
    std::filesystem::path p = bare ? std::filesystem::path(candidate) : dir / candidate;
    // Both checks are needed: a dangling link looks absent to stat, yet its name is taken.
    if (!exists_follow(p) && !exists_no_follow(p)) return p;
  }
}

IoResult<std::filesystem::path> quarantine_file(const std::filesystem::path& path, std::source_location caller) {
  const uint64_t ms = util::now_ms();
  const auto name = usable(util::final_file_name(path)).value_or("file");
  const std::string base = name + ".corrupt-" + std::to_string(ms);
  const std::filesystem::path dir = util::non_empty_parent(path);
  // A second quarantine of the same name within the same millisecond must not replace the
  // first copy: it takes the next free "-<n>" suffix instead.
  for (uint64_t n = 0;; ++n) {
    const std::filesystem::path target = dir / (n == 0 ? base : base + "-" + std::to_string(n));
    auto r = gate_rename_noreplace(path, target, caller);
    if (r) return target;
    // Only a taken name is worth another try; other errors return at once, and the bound ends the
    // search after suffix 10000.
    if (r.error() != std::errc::file_exists || n >= 10000) return std::unexpected(r.error());
  }
}

std::filesystem::path shard_path(std::string_view id, std::string_view extension) {
  std::string out;
  // Four characters are needed for the two folder names: "abcd" becomes ab/cd/abcd.jpg, while
  // "abc" stays abc.jpg.
  if (id.size() > 3) {
    out.append(id.substr(0, 2)).append("/").append(id.substr(2, 2)).append("/");
  }
  out.append(id).append(".").append(extension);
  return out;
}

std::filesystem::path random_shard_path(std::string_view extension) {
  return shard_path(util::new_uuid_simple(), extension);
}

}  // namespace kz::fs_support
