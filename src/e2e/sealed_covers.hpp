// Covers of vault media. A medium in a vault never has a plain cover on disk: its cover is the
// JPEG (or the picture it came with) encrypted with the vault key under the "sealed" folder of
// the thumbnail cache, named by the encrypted-file pattern. This file names, makes, reads and
// renames such covers; plain renders made on the way to a sealed cover live only in the
// cover-capture work folder, which is swept whenever no vault is open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/vault_settings.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/result.hpp"
#include "e2e-core/session.hpp"
#include "e2e/toggle_work.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "platform/frame_generator.hpp"
#include "video_frame/cover_files.hpp"

namespace kz::media_lib {
class Database;
}

namespace kz::e2e {

using e2e_core::Bytes;
using e2e_core::Result;
using video_frame::cover_file_shared;
using video_frame::remove_cover_files;
using video_frame::resolve_thumbnail_path;

// The folder of sealed covers inside the thumbnail cache.
inline constexpr std::string_view kSealedDir = "sealed";

// File type codes that can have a cover.
inline constexpr int64_t kFileTypeImage = 1;
inline constexpr int64_t kFileTypeVideo = 2;
inline constexpr int64_t kFileTypeAudio = 4;

// Where cover work reads and writes, and the pattern new sealed names follow.
struct CoverPlaces {
  std::filesystem::path thumbnails_dir;     // the thumbnail cache
  std::filesystem::path cover_capture_dir;  // plain renders before sealing (swept)
  std::filesystem::path preview_dir;        // decrypted single-piece media (swept)
  app::FileNameConfig names;
  std::filesystem::path e2e_dir;  // holds the notes of cover work (CoverWorkNote)
};

// The note of one piece of cover work; `replaced` the cover (a relative path) the work replaces.
// Every file the work writes into the thumbnail folder is noted there before it is written, so
// that a start after a kill removes what no row names.
CoverWorkNote begin_cover_work(const CoverPlaces& places, const std::optional<std::string>& replaced);

// The encrypted file name of `stem` under the pattern: "prefix_" when a prefix is set, the stem,
// "." + the extension when one is set.
std::string encrypted_file_name(const app::FileNameConfig& names, std::string_view stem);

// "sealed/<folder part>/<encrypted name of the file name>" ("sealed/<name>" without a folder).
std::string sealed_thumb_rel(std::string_view plain_rel, const app::FileNameConfig& names);

// True when the relative path lies in the sealed folder.
bool is_sealed_thumb_rel(std::string_view rel);

// Encrypts `source` (a regular file, else "plaintext thumbnail missing: <path>") into
// `destination` for the session's vault, replacing what was there. Cover work notes the
// destination first (CoverWorkNote::writes).
Result<void> seal_file_for_session(const e2e_core::VaultSession& session, const std::filesystem::path& source,
                                   const std::filesystem::path& destination);

// The plaintext of a sealed cover, decrypted in memory. Path errors of resolve_thumbnail_path
// and the errors of opening the file for the session pass through.
Result<Bytes> read_sealed_thumbnail(const e2e_core::VaultSession& session, const std::filesystem::path& thumbnails_dir,
                                    std::string_view rel);

// The MIME type by magic bytes: GIF, PNG, WebP (12 bytes at least), BMP, else JPEG.
std::string_view sniff_image_mime(std::span<const uint8_t> bytes);
// The file extension of that type: "gif", "png", "webp", "bmp" or "jpg".
std::string_view cover_extension_for(std::span<const uint8_t> bytes);

// A new sealed cover made from a plain file: images rendered to a JPEG, videos by their
// automatic frame, audio by its artwork. None when the type has no cover or nothing could be
// rendered; an error when the cover could not be sealed (or noted in `note` first).
Result<std::optional<std::string>> generate_sealed_thumbnail(const CoverPlaces& places,
                                                             const e2e_core::VaultSession& session,
                                                             std::optional<int64_t> file_type,
                                                             const std::filesystem::path& plaintext_source,
                                                             CoverWorkNote& note);

// The same for a source that may be encrypted for the session's vault. Encrypted images are
// decrypted into memory and chunked videos and audio read through a decrypting byte source, so
// their plaintext never reaches the disk; only a single-piece encrypted file is decrypted to a
// temporary preview (removed again at once).
Result<std::optional<std::string>> decrypt_media_preview(const CoverPlaces& places,
                                                         const e2e_core::VaultSession& session,
                                                         std::optional<int64_t> file_type,
                                                         const std::filesystem::path& source, bool encrypted,
                                                         CoverWorkNote& note);

// A random-access view of an encrypted medium's plaintext for the frame generator: one chunk is
// decrypted (and authenticated) at a time and kept for the reads that follow.
class DecryptingByteSource final : public platform::ByteSource {
 public:
  explicit DecryptingByteSource(const e2e_core::EncryptedMediaReader& reader);
  uint64_t size() const override;
  std::expected<size_t, std::string> read_at(uint64_t offset, std::span<uint8_t> out) override;

 private:
  const e2e_core::EncryptedMediaReader& reader_;
  uint64_t window_;
  uint64_t cached_at_ = 0;
  e2e_core::HeldPlaintext cache_;  // wiped when it is replaced or the source ends
};

// A medium as cover work sees it.
struct CoverMedium {
  int64_t id = 0;
  std::string path;  // its own file
  std::optional<int64_t> file_type;
  bool encrypted = false;
};

// The medium's own file (its primary copy) as the one road to an item's file opens it: a cover
// made of it reads the opened file ("/proc/self/fd/N"), never the stored path.
media_lib::ItemFileOpen open_medium_file(media_lib::Database& db, int64_t medium_id);

// A sealed cover for the medium from its poster resource, else from its own file.
Result<std::optional<std::string>> make_vault_cover(media_lib::Database& db, const CoverPlaces& places,
                                                    const e2e_core::VaultSession& session, const CoverMedium& medium,
                                                    CoverWorkNote& note);

// The (old, new) pairs of sealed covers whose name changes under `names`. Paths outside the
// sealed folder, or whose file name does not hold a cover's own name, are passed over.
std::vector<std::pair<std::string, std::string>> sealed_cover_name_changes(std::span<const std::string> rels,
                                                                           const app::FileNameConfig& names);

}  // namespace kz::e2e
