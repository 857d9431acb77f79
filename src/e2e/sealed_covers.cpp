/*
 * Makes encrypted cover images for vault media and reads them back. Work starts with a note from
 * begin_cover_work, which the caller passes along; make_vault_cover then tries the medium's poster
 * and falls back to its own file. Either source is decrypted as far as needed, rendered to a
 * short-lived plain file, sealed under the thumbnails folder, and the plain render is removed. A
 * result without a value means there is no picture to make, which is distinct from an error. The
 * last part computes new names for sealed covers when the configured prefix or suffix changes.
 */
#include "e2e/sealed_covers.hpp"

#include <algorithm>
#include <cstring>

#include "e2e-core/encrypt.hpp"
#include "e2e-core/preview.hpp"
#include "fs-support/paths.hpp"
#include "fs-support/write_gate.hpp"
#include "media_lib/database.hpp"
#include "media_lib/media/asset_files.hpp"
#include "media_lib/media/item_file_open.hpp"
#include "media_lib/media/media_thumbnail_service.hpp"
#include "observability/log.hpp"
#include "platform/image_scaler.hpp"
#include "util-common/file_name.hpp"
#include "util-common/id.hpp"
#include "video_frame/frame_bridge.hpp"

namespace kz::e2e {

namespace fs = std::filesystem;
using e2e_core::fail;

namespace {

constexpr std::string_view kSealedLog = "e2e::covers";
constexpr uint64_t kDefaultWindow = 1024 * 1024;

bool has_cover_type(std::optional<int64_t> file_type) {
  return file_type && (*file_type == kFileTypeImage || *file_type == kFileTypeVideo || *file_type == kFileTypeAudio);
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view magic, size_t at = 0) {
  // The length test runs before memcmp, so input shorter than the magic, empty input included, is
  // simply no match.
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// What a plain cover is rendered from: a plain file, an image in memory, or a byte source.
struct RenderInput {
  // Callers set exactly one of these three. All are borrowed, so what they refer to must outlive
  // the render.
  const fs::path* file = nullptr;
  std::span<const uint8_t> image;
  platform::ByteSource* source = nullptr;

  // A set file wins; otherwise the source is dereferenced, so this must not be called for an input
  // that carries only an in-memory image.
  platform::MediaInput media() const { return file ? platform::MediaInput(*file) : platform::MediaInput(*source); }
};

// A plain JPEG render in the cover-capture folder, or none when the medium gives no picture.
Result<std::optional<fs::path>> render_plain_cover(const CoverPlaces& places, int64_t file_type,
                                                   const RenderInput& input) {
  if (auto made = fs_support::gate_create_dir_all(places.cover_capture_dir); !made) {
    return fail("failed to create thumbnail cache dir: " + made.error().message());
  }
  // A fresh UUID per render keeps covers made at the same time from writing over each other's
  // file.
  const fs::path render = places.cover_capture_dir / (util::new_uuid() + ".jpg");
  // Ends with success but no cover, after removing whatever a renderer may have left at the path.
  auto nothing = [&]() -> Result<std::optional<fs::path>> {
    (void)fs_support::gate_remove_file_if_exists(render);
    return std::optional<fs::path>{};
  };
  switch (file_type) {
    case kFileTypeImage: {
      const bool ok = input.file ? media_lib::convert_to_jpeg_thumbnail(*input.file, render)
                                 : platform::scale_image_buffer_to_jpeg(input.image, render, media_lib::kThumbnailMaxSize);
      if (!ok) return nothing();
      break;
    }
    case kFileTypeVideo: {
      auto frame = platform::generate_video_frame(input.media(), -1.0, render);
      if (!frame) {
        KZ_DEBUG(kSealedLog, "[e2e-thumbs] no frame for a vault cover: {}", frame.error());
        (void)fs_support::gate_remove_file_if_exists(render);
        // A video without a frame is an error, unlike an image or audio file without a picture.
        // The caller gets this fixed text, and the detailed cause goes to the debug log only.
        return fail(std::string(video_frame::kCaptureFailed));
      }
      break;
    }
    case kFileTypeAudio: {
      auto art = platform::extract_audio_artwork(input.media(), render);
      if (!art) {
        KZ_DEBUG(kSealedLog, "[e2e-thumbs] no artwork for a vault cover: {}", art.error());
        return nothing();
      }
      // Extraction can succeed and still report that the file has no artwork, hence the second
      // check on the inner value.
      if (!*art) return nothing();
      break;
    }
    default:
      return std::optional<fs::path>{};
  }
  return std::optional<fs::path>{render};
}

// Renders and seals a new cover; the plain render is removed whatever happens.
Result<std::optional<std::string>> seal_new_cover(const CoverPlaces& places, const e2e_core::VaultSession& session,
                                                  std::optional<int64_t> file_type, const RenderInput& input,
                                                  CoverWorkNote& note) {
  // Besides skipping types without covers, this guarantees that file_type holds a value before it
  // is dereferenced below.
  if (!has_cover_type(file_type)) return std::optional<std::string>{};
  auto render = render_plain_cover(places, *file_type, input);
  if (!render) return fail(render.error());
  if (!*render) return std::optional<std::string>{};
  // Audio artwork takes the image extension; only video covers get their own.
  const std::string_view extension =
      *file_type == kFileTypeVideo ? video_frame::kVideoCoverExtension : video_frame::kImageThumbnailExtension;
  const std::string plain_rel = fs_support::random_shard_path(extension).generic_string();
  const std::string sealed_rel = sealed_thumb_rel(plain_rel, places.names);
  const fs::path destination = places.thumbnails_dir / sealed_rel;
  // The destination is noted before anything is written there. If noting fails, sealing is
  // skipped, but control still reaches the removal of the plain render.
  auto noted = note.writes(destination);
  Result<void> sealed = noted ? seal_file_for_session(session, **render, destination)
                              : Result<void>(fail("failed to note the sealed cover: " + noted.error().message()));
  (void)fs_support::gate_remove_file_if_exists(**render);
  if (!sealed) return fail(sealed.error());
  KZ_DEBUG(kSealedLog, "[e2e-thumbs] sealed a generated cover at {}", sealed_rel);
  return std::optional<std::string>{sealed_rel};
}

}  // namespace

std::string encrypted_file_name(const app::FileNameConfig& names, std::string_view stem) {
  util::FileNameParts parts;
  // An empty prefix or suffix is left unset rather than passed on as an empty part.
  if (!names.prefix.empty()) parts.prefix = names.prefix;
  if (!names.suffix.empty()) parts.extension = names.suffix;
  return util::compose_file_name(parts, stem);
}

// Keeps the folders and changes only the last name: "ab/cd/abcd12.jpg" becomes kSealedDir, then
// "/ab/cd/", then the composed name of "abcd12.jpg". The original extension stays inside the stem,
// which is what own_cover_name later relies on.
std::string sealed_thumb_rel(std::string_view plain_rel, const app::FileNameConfig& names) {
  const auto slash = plain_rel.rfind('/');
  std::string out(kSealedDir);
  out += '/';
  if (slash != std::string_view::npos) {
    out.append(plain_rel.substr(0, slash));
    out += '/';
    out += encrypted_file_name(names, plain_rel.substr(slash + 1));
  } else {
    out += encrypted_file_name(names, plain_rel);
  }
  return out;
}

bool is_sealed_thumb_rel(std::string_view rel) {
  // The slash is required so that a sibling folder whose name merely begins with kSealedDir is not
  // taken for it. The size test comes first, which keeps the index in range and rejects the bare
  // folder name.
  return rel.size() > kSealedDir.size() && rel.starts_with(kSealedDir) && rel[kSealedDir.size()] == '/';
}

Result<void> seal_file_for_session(const e2e_core::VaultSession& session, const fs::path& source,
                                   const fs::path& destination) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined gives false instead of throwing,
  // so it is reported as missing too.
  if (!fs::is_regular_file(source, ec)) return fail("plaintext thumbnail missing: " + source.string());
  (void)fs_support::gate_remove_file_if_exists(destination);
  if (auto made = fs_support::create_parent_dir(destination); !made) {
    return fail("failed to create thumbnail cache dir: " + made.error().message());
  }
  e2e_core::EncryptFileRequest request;
  request.session_id = session.id;
  request.input_path = source.string();
  request.output_path = destination.string();
  e2e_core::EncryptOptions options;
  options.replace_existing = true;
  auto done = e2e_core::encrypt_file(session.vault_id, session.vault_key.span(), request, options);
  if (!done) return fail(done.error());
  return {};
}

Result<Bytes> read_sealed_thumbnail(const e2e_core::VaultSession& session, const fs::path& thumbnails_dir,
                                    std::string_view rel) {
  auto path = resolve_thumbnail_path(thumbnails_dir, rel);
  if (!path) return fail(path.error());
  auto reader = e2e_core::open_encrypted_media(session, *path);
  if (!reader) return fail(reader.error());
  return e2e_core::decrypt_all_to_buffer(*reader);
}

std::string_view sniff_image_mime(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, "GIF8")) return "image/gif";
  if (starts_with(bytes, "\x89PNG")) return "image/png";
  // RIFF is a container shared with other formats such as WAV, so the form name at byte 8 decides.
  // Four bytes from offset 8 explain the minimum of 12.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with(bytes, "BM")) return "image/bmp";
  // JPEG is the fallback, not a detected type: unknown and empty input end up here as well.
  return "image/jpeg";
}

std::string_view cover_extension_for(std::span<const uint8_t> bytes) {
  const std::string_view mime = sniff_image_mime(bytes);
  if (mime == "image/gif") return "gif";
  if (mime == "image/png") return "png";
  if (mime == "image/webp") return "webp";
  if (mime == "image/bmp") return "bmp";
  return "jpg";
}

CoverWorkNote begin_cover_work(const CoverPlaces& places, const std::optional<std::string>& replaced) {
  std::vector<fs::path> replaces;
  if (replaced && !replaced->empty()) {
    // A replaced cover whose path does not resolve is left out of the note, and the work still
    // begins.
    if (auto file = resolve_thumbnail_path(places.thumbnails_dir, *replaced)) replaces.push_back(*file);
  }
  return CoverWorkNote::begin(places.e2e_dir, std::move(replaces));
}

Result<std::optional<std::string>> generate_sealed_thumbnail(const CoverPlaces& places,
                                                             const e2e_core::VaultSession& session,
                                                             std::optional<int64_t> file_type,
                                                             const fs::path& plaintext_source, CoverWorkNote& note) {
  RenderInput input;
  input.file = &plaintext_source;
  return seal_new_cover(places, session, file_type, input, note);
}

Result<std::optional<std::string>> decrypt_media_preview(const CoverPlaces& places,
                                                         const e2e_core::VaultSession& session,
                                                         std::optional<int64_t> file_type, const fs::path& source,
                                                         bool encrypted, CoverWorkNote& note) {
  if (!encrypted) return generate_sealed_thumbnail(places, session, file_type, source, note);
  // Checked before the file is opened, so a type without covers gives an empty result even when
  // its file could not be decrypted.
  if (!has_cover_type(file_type)) return std::optional<std::string>{};
  auto reader = e2e_core::open_encrypted_media(session, source);
  if (!reader) return fail(reader.error());
  // The window below and the image are sized by the header's claims: a file that cannot hold
  // what its header says is refused before anything is.
  if (auto fits = e2e_core::ensure_plaintext_fits(*reader); !fits) return fail(fits.error());
  if (*file_type == kFileTypeImage) {
    // The image is decrypted into memory and scaled from there, so its full-size plaintext is not
    // written to disk here. The buffer must stay alive until seal_new_cover returns, because the
    // input only holds a span of it.
    auto image = e2e_core::decrypt_all_held(*reader);
    if (!image) return fail(image.error());
    RenderInput input;
    input.image = image->span();
    return seal_new_cover(places, session, file_type, input, note);
  }
  if (reader->not_chunked) {
    // A single-piece file is small; the frame generator reads it from a temporary preview.
    e2e_core::PreparePreviewRequest request{session.id, source.string()};
    auto preview = e2e_core::prepare_preview(places.preview_dir, session.vault_id, session.vault_key.span(), request);
    if (!preview) return fail(preview.error());
    // The result is kept in a variable so that the temporary plaintext preview is cleaned up on
    // success and on failure alike.
    auto made = generate_sealed_thumbnail(places, session, file_type, fs::path(preview->temp_path), note);
    (void)e2e_core::cleanup_preview(places.preview_dir, {preview->temp_path});
    return made;
  }
  // Chunked video and audio are decrypted window by window as the renderer asks for bytes, without
  // a full plaintext copy.
  DecryptingByteSource bytes(*reader);
  RenderInput input;
  input.source = &bytes;
  return seal_new_cover(places, session, file_type, input, note);
}

DecryptingByteSource::DecryptingByteSource(const e2e_core::EncryptedMediaReader& reader)
    : reader_(reader), window_(reader.header.cipher.chunk_size > 0 ? reader.header.cipher.chunk_size : kDefaultWindow) {}

uint64_t DecryptingByteSource::size() const { return reader_.plaintext_size(); }

// Serves reads from one cached, aligned window. With a 1,048,576 byte window and 2,000,000 bytes
// in total, a read at 1,500,000 loads 951,424 bytes from 1,048,576. A read never crosses a window:
// asking for 4,096 bytes at 1,048,000 returns 576, so callers must continue from where it stopped.
// Zero means the end, or an empty buffer.
std::expected<size_t, std::string> DecryptingByteSource::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (out.empty() || offset >= size()) return 0;
  // An empty cache fails this test for every offset, so the first read and any read after a
  // failure load a window.
  if (offset < cached_at_ || offset >= cached_at_ + cache_.size()) {
    cache_.clear();
    cached_at_ = offset - offset % window_;
    const uint64_t length = std::min(window_, size() - cached_at_);
    cache_ = e2e_core::HeldPlaintext(static_cast<size_t>(length));
    auto read = e2e_core::decrypt_range_into(reader_, cached_at_, cache_.mutable_span());
    if (!read) {
      cache_.clear();
      return std::unexpected(read.error());
    }
    // Decryption may deliver less than was asked for. The cache is cut to what arrived, so the
    // unfilled tail is never served as content, and an offset beyond it reads as the end.
    cache_.truncate(static_cast<size_t>(*read));
    if (offset >= cached_at_ + cache_.size()) return 0;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), cached_at_ + cache_.size() - offset));
  std::memcpy(out.data(), cache_.data() + (offset - cached_at_), n);
  return n;
}

media_lib::ItemFileOpen open_medium_file(media_lib::Database& db, int64_t medium_id) {
  auto files = media_lib::list_item_files(db, medium_id);
  if (!files) {
    return std::unexpected(media_lib::ItemFileRefusal{false, "the library could not be read: " + files.error().message});
  }
  // Only the primary copy is considered; other copies of the item are not tried in its place.
  const auto own = std::find_if(files->begin(), files->end(), [](const auto& f) { return f.is_primary; });
  if (own == files->end()) return std::unexpected(media_lib::ItemFileRefusal{true, "it has no copy"});
  return media_lib::open_item_file(db, own->location_id);
}

Result<std::optional<std::string>> make_vault_cover(media_lib::Database& db, const CoverPlaces& places,
                                                    const e2e_core::VaultSession& session, const CoverMedium& medium,
                                                    CoverWorkNote& note) {
  auto poster = media_lib::thumbnail_source(db, medium.id);
  if (!poster) return fail("failed to look up poster: " + poster.error().message);
  // `plain` is declared outside the branches so that the opened file stays held while the cover is
  // made from its name.
  if (*poster) {
    // A plaintext poster is read as the very file the one road to an item's file opens.
    std::optional<media_lib::OpenedItemFile> plain;
    fs::path source = (*poster)->path;
    if (!(*poster)->encrypted) {
      if (auto opened = media_lib::open_item_file(db, (*poster)->location_id)) plain = std::move(*opened);
    }
    if (plain) source = media_lib::opened_file_name(*plain);
    // Starts out as a failure, so a plaintext poster that could not be opened goes straight to the
    // fallback below.
    Result<std::optional<std::string>> made = fail("its poster's file is not opened");
    if ((*poster)->encrypted || plain)
      made = decrypt_media_preview(places, session, kFileTypeImage, source, (*poster)->encrypted, note);
    // Success without a cover returns here too; only an error leads on to the medium's own file.
    if (made) return made;
    KZ_WARN(kSealedLog, "[e2e-thumbs] poster of media {} unusable, falling back to its file: {}", medium.id, made.error());
  }
  if (medium.encrypted) return decrypt_media_preview(places, session, medium.file_type, medium.path, true, note);
  auto own = open_medium_file(db, medium.id);
  if (!own) return fail("its file is not opened: " + own.error().reason);
  return decrypt_media_preview(places, session, medium.file_type, media_lib::opened_file_name(*own), false, note);
}

namespace {

// Plain ASCII ranges keep the answer independent of the locale and well defined for negative char
// values, which std::isalnum does not accept.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The comparison is case-sensitive, and a cover with an extension outside this list is skipped
// when names change.
constexpr std::string_view kCoverExtensions[] = {"cover", "jpg", "jpeg", "png", "gif", "webp", "bmp"};

// The cover's own name ("<id>.<extension>") inside a sealed file name, starting at an occurrence
// of `marker` (the last two folder names one after the other).
std::optional<std::string> own_cover_name(std::string_view file_name, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  // A prefix may contain the marker itself, so later occurrences are tried as well. In
  // "abcd_abcd12.jpg.bin" the first hit stops at the underscore and the second one succeeds.
  for (size_t at = file_name.find(marker); at != std::string_view::npos; at = file_name.find(marker, at + 1)) {
    size_t end = at;
    while (end < file_name.size() && is_alnum(file_name[end])) ++end;
    if (end == at || end >= file_name.size() || file_name[end] != '.') continue;
    const size_t ext_start = end + 1;
    size_t ext_end = file_name.find('.', ext_start);
    if (ext_end == std::string_view::npos) ext_end = file_name.size();
    const std::string_view ext = file_name.substr(ext_start, ext_end - ext_start);
    if (std::find(std::begin(kCoverExtensions), std::end(kCoverExtensions), ext) == std::end(kCoverExtensions)) continue;
    return std::string(file_name.substr(at, ext_end - at));
  }
  return std::nullopt;
}

}  // namespace

// Only computes pairs of old and new relative paths; no file is touched. Paths that do not have
// the expected shape are left out without an error.
std::vector<std::pair<std::string, std::string>> sealed_cover_name_changes(std::span<const std::string> rels,
                                                                           const app::FileNameConfig& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rel : rels) {
    if (!is_sealed_thumb_rel(rel)) continue;
    const std::string_view rest = std::string_view(rel).substr(kSealedDir.size() + 1);
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) continue;
    const std::string_view folder = rest.substr(0, slash);
    const std::string_view file_name = rest.substr(slash + 1);
    const size_t last = folder.rfind('/');
    // At least two folder levels are needed to build the marker. Excluding zero also keeps `last -
    // 1` from wrapping around in the next search.
    if (last == std::string_view::npos || last == 0) continue;
    const size_t before = folder.rfind('/', last - 1);
    const std::string_view second = folder.substr(last + 1);
    // For folder "x/ab/cd", `last` is 4 and `before` is 1, so this takes 2 characters from
    // position 2, "ab". With just "ab/cd" there is no earlier slash and everything up to `last` is
    // used.
    const std::string_view first =
        before == std::string_view::npos ? folder.substr(0, last) : folder.substr(before + 1, last - before - 1);
    if (first.empty() || second.empty()) continue;
    auto own = own_cover_name(file_name, std::string(first) + std::string(second));
    if (!own) continue;
    std::string renamed = std::string(kSealedDir) + "/" + std::string(folder) + "/" + encrypted_file_name(names, *own);
    // Covers already named by the current configuration are dropped, so running this again after
    // the renames yields no changes for them.
    if (renamed != rel) out.emplace_back(rel, std::move(renamed));
  }
  return out;
}

}  // namespace kz::e2e
