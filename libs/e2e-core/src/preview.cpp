/*
 * Decrypts a vault file into a managed preview folder, deletes such previews on request, and
 * converts the request and response types from and to JSON. prepare_preview checks free space,
 * opens the encrypted input with the vault key, writes plaintext to a temporary name and renames
 * it once complete. cleanup_preview takes back the path that prepare_preview returned and removes
 * the file only if it lies in the preview folder, first by the path's text and then with links
 * resolved. No state is kept between calls, so the caller passes the same preview folder to both.
 */
#include "e2e-core/preview.hpp"

#include <sys/stat.h>

#include <vector>

#include "e2e-core/config.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/file_format.hpp"
#include "e2e-core/io.hpp"
#include "file_sink.hpp"
#include "fs-support/volume.hpp"
#include "fs-support/write_gate.hpp"
#include "json_util.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::e2e_core {

namespace fs = std::filesystem;
namespace fss = kz::fs_support;

namespace {

constexpr const char* kPreviewTarget = "e2e_core::preview";
constexpr uint64_t kMiB = 1024 * 1024;

// Components after dropping "." and letting ".." cancel the one before it.
std::vector<std::string> normalized_components(const fs::path& path) {
  // Works on the text alone and never touches the disk, so links are not followed. For example
  // "/c/p/../k.txt" gives "/", "c", "k.txt". The root component is never popped, so extra ".." at
  // the top stay at "/".
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!out.empty() && out.back() != "/") out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

// The free-space check: an error text when the volume lacks room, nothing otherwise.
Result<void> check_free_space(const fs::path& preview_dir, const std::string& input_path,
                              const FreeSpaceProbe& probe) {
  struct stat st{};
  // An input that cannot be examined passes here, so that the later checks and the open report the
  // real reason.
  if (::stat(input_path.c_str(), &st) != 0) return {};
  const auto size = static_cast<uint64_t>(st.st_size);
  fs::path folder = preview_dir;
  std::error_code ec;
  // The preview folder may not exist yet, so the nearest existing ancestor is asked instead. A
  // path with no existing ancestor ends the walk and passes.
  while (!fs::exists(folder, ec)) {
    if (!folder.has_parent_path() || folder.parent_path() == folder) return {};
    folder = folder.parent_path();
  }
  // A probe given by the caller replaces the query of the real volume.
  auto available = probe ? probe(folder) : [&]() -> Result<uint64_t> {
    auto r = fss::available_disk_bytes(folder);
    if (!r) return fail(r.error().message());
    return *r;
  }();
  if (!available) {
    KZ_WARN(kPreviewTarget, "[plaintext-temp] free space unknown, decrypting anyway: {}", available.error());
    return {};
  }
  // The sum saturates instead of wrapping; a wrapped value would be small and let a huge file
  // through.
  const uint64_t needed = size > UINT64_MAX - kPreviewFreeSpaceMargin ? UINT64_MAX : size + kPreviewFreeSpaceMargin;
  if (*available < needed)
    return fail("Not enough free disk space to decrypt this file: it needs " + std::to_string((size + kMiB - 1) / kMiB) +
                " MB, " + std::to_string(*available / kMiB) + " MB is free");
  return {};
}

}  // namespace

// Compares whole components, so "/c/previews2" is not inside "/c/previews". A folder counts as
// inside itself; callers that need a strict descendant must check that separately. The size test
// keeps std::equal from reading past the end of the shorter path.
bool path_is_inside(const fs::path& path, const fs::path& dir) {
  const auto p = normalized_components(path);
  const auto d = normalized_components(dir);
  if (p.size() < d.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

Result<void> ensure_preview_dir(const fs::path& preview_dir) {
  if (auto r = fss::gate_create_dir_all(preview_dir); !r)
    return fail("failed to create preview cache dir: " + r.error().message());
  return {};
}

Result<PreparePreviewResponse> prepare_preview(const fs::path& preview_dir, std::string_view vault_id,
                                               std::span<const uint8_t> vault_key,
                                               const PreparePreviewRequest& request, const FreeSpaceProbe& free_space) {
  core_config();
  // Runs before anything is created, so a refusal leaves the disk untouched.
  if (auto r = check_free_space(preview_dir, request.input_path, free_space); !r) return fail(r.error());
  if (auto r = util::require_text("session_id", request.session_id); !r) return fail(r.error());
  if (auto r = util::require_text("input_path", request.input_path); !r) return fail(r.error());
  auto input = FileSource::open(request.input_path);
  if (!input) return fail("failed to open encrypted file: " + input.error());
  // The header and key must be accepted before the preview folder is created or any output exists.
  KZ_E2E_TRY(opened, open_file_for_vault(*input, vault_id, vault_key));
  const auto ext = decrypted_extension(opened.header.original_format_code, request.input_path);
  if (auto r = ensure_preview_dir(preview_dir); !r) return fail(r.error());

  // The fresh id gives each call its own file, even for the same input, and the extension comes
  // last so the name still ends in the media type.
  std::string name = opened.header.file_id + "-" + util::new_uuid_simple() + ".preview";
  if (ext && !util::is_blank(*ext)) name += "." + *ext;
  const fs::path preview = preview_dir / name;
  // The temporary file sits beside its final name, so the rename stays within one folder and a
  // half-written preview never appears under the final name.
  const fs::path tmp(preview.native() + "." + util::new_uuid_simple() + ".tmp");
  // Every failing step returns from this lambda, which leaves one place below to remove the
  // temporary file.
  auto write = [&]() -> Result<void> {
    if (auto r = fss::create_parent_dir(preview); !r) return fail(r.error().message());
    auto created = fss::gate_create_file(tmp);
    if (!created) return fail(created.error().message());
    // Decrypted vault media stay readable by this user only.
    fss::IoResult<void> restricted;
    // Set on the open descriptor before the first plaintext byte is written. A failure here stops
    // the preview.
    if (::fchmod(created->fd(), 0600) != 0) restricted = std::unexpected(fss::last_os_error());
    fss::report_gate_result(fss::WriteOp::SetPermissions, tmp, restricted, std::source_location::current());
    if (!restricted) return fail(restricted.error().message());
    // The sink takes over the open file; `created` must not be used after this.
    detail::FileSink sink(std::move(*created));
    if (auto r = decrypt_payload(*input, sink, opened.header, opened.file_key); !r) return fail(r.error());
    // Must succeed before the rename, or an incomplete file could get the final name.
    if (auto r = sink.finish(); !r) return fail(r.error());
    if (auto r = fss::gate_rename(tmp, preview); !r) return fail(r.error().message());
    return {};
  };
  // The sink is already destroyed here. Decryption can fail after some plaintext has been written,
  // so the partial file is removed; the removal's own result is dropped to keep the first error.
  if (auto r = write(); !r) {
    (void)fss::gate_remove_file_if_exists(tmp);
    return fail("failed to write preview file: " + r.error());
  }
  return PreparePreviewResponse{util::to_utf8_lossy(preview.native()), opened.header.vault_id, opened.header.file_id,
                                opened.header.plaintext_size};
}

Result<void> cleanup_preview(const fs::path& preview_dir, const CleanupPreviewRequest& request) {
  KZ_E2E_TRY(temp_path, util::require_text("temp_path", request.temp_path));
  if (auto r = ensure_preview_dir(preview_dir); !r) return fail(r.error());
  // The request's text as given (only blanks at both ends are not part of any path we hand out).
  const auto components = normalized_components(fs::path(temp_path));
  // path_is_inside accepts the folder itself, so equality is refused separately.
  if (!path_is_inside(fs::path(temp_path), preview_dir) || components == normalized_components(preview_dir))
    return fail("temp preview path is outside the managed preview cache");
  // Remove the lexically normalised path: a ".." after a symbolic link inside the folder must
  // not lead the removal elsewhere.
  fs::path target;
  for (const std::string& part : components) target /= part;
  // A link inside the folder (to a folder elsewhere) must not lead it there either: the folder
  // that holds the file is resolved and must still lie inside the resolved preview folder. The
  // file itself is removed as a name: a link there is removed, not what it points to.
  std::error_code ec;
  // Canonical paths need an existing folder, hence the ensure_preview_dir call above. Resolving
  // the root too lets a preview folder that is itself reached through a link match its files.
  const fs::path root = fs::canonical(preview_dir, ec);
  if (ec) return fail("failed to resolve preview cache dir: " + ec.message());
  const fs::path holder = fs::canonical(target.parent_path(), ec);
  if (ec) {
    // A missing holding folder means the file is gone already, which counts as success, so cleanup
    // can be repeated.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};  // nothing to remove
    return fail("failed to remove temp preview file: " + ec.message());
  }
  if (!path_is_inside(holder, root)) return fail("temp preview path is outside the managed preview cache");
  // Uses the resolved holder that was just checked, not the path from the request.
  if (auto r = fss::gate_remove_file_if_exists(holder / target.filename()); !r)
    return fail("failed to remove temp preview file: " + r.error().message());
  return {};
}

// The object check comes first, so the field lookups below can rely on having an object; the first
// missing or unsuitable field ends the conversion with its error.
Result<PreparePreviewRequest> prepare_preview_request_from_json(const nlohmann::json& j) {
  if (auto r = detail::require_object(j, "struct PreparePreviewRequest"); !r) return fail(r.error());
  KZ_E2E_TRY(session_id, detail::req_string(j, "session_id"));
  KZ_E2E_TRY(input_path, detail::req_string(j, "input_path"));
  return PreparePreviewRequest{std::move(session_id), std::move(input_path)};
}

Result<CleanupPreviewRequest> cleanup_preview_request_from_json(const nlohmann::json& j) {
  if (auto r = detail::require_object(j, "struct CleanupPreviewRequest"); !r) return fail(r.error());
  KZ_E2E_TRY(temp_path, detail::req_string(j, "temp_path"));
  return CleanupPreviewRequest{std::move(temp_path)};
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
void to_json(nlohmann::ordered_json& j, const PreparePreviewResponse& r) {
  j = nlohmann::ordered_json::object();
  j["temp_path"] = r.temp_path;
  j["vault_id"] = r.vault_id;
  j["file_id"] = r.file_id;
  j["plaintext_size"] = r.plaintext_size;
}

}  // namespace kz::e2e_core
