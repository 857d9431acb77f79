#include "e2e/attach_vault.hpp"

#include "e2e-core/media_reader.hpp"
#include "e2e-core/preview.hpp"
#include "e2e/media_toggle.hpp"
#include "e2e/sealed_covers.hpp"

namespace kz::e2e {
namespace {

namespace fs = std::filesystem;
using media_lib::AttachEnv;

CoverPlaces places_of(const AttachEnv& env) {
  return CoverPlaces{env.paths.thumbnails_dir, env.paths.cover_capture_dir, env.paths.preview_temp_dir, env.names,
                     env.paths.e2e_dir};
}

// A chunked file read through range decryption: the reader is owned beside the source over it.
class RangeSource final : public media_lib::VaultMediaSource {
 public:
  explicit RangeSource(e2e_core::EncryptedMediaReader reader)
      : reader_(std::make_unique<e2e_core::EncryptedMediaReader>(std::move(reader))), bytes_(*reader_) {}
  platform::ByteSource* bytes() override { return &bytes_; }
  std::optional<fs::path> preview() const override { return std::nullopt; }

 private:
  std::unique_ptr<e2e_core::EncryptedMediaReader> reader_;
  DecryptingByteSource bytes_;
};

// A single-piece file decrypted to a temporary preview, removed when the source is dropped.
class PreviewSource final : public media_lib::VaultMediaSource {
 public:
  PreviewSource(fs::path preview_dir, fs::path file) : dir_(std::move(preview_dir)), file_(std::move(file)) {}
  ~PreviewSource() override { (void)e2e_core::cleanup_preview(dir_, {file_.string()}); }
  platform::ByteSource* bytes() override { return nullptr; }
  std::optional<fs::path> preview() const override { return file_; }

 private:
  fs::path dir_;
  fs::path file_;
};

// A sealed cover handed to the catalogue with its note held (naming the cover and the one it
// replaces) until the catalogue has recorded it or given it up.
class NotedSealedCover final : public media_lib::SealedCover {
 public:
  NotedSealedCover(const AttachEnv& env, int64_t item_id, std::optional<std::string> replaced, std::string rel,
                   CoverWorkNote note)
      : db_(env.db),
        thumbs_(env.paths.thumbnails_dir),
        item_id_(item_id),
        replaced_(std::move(replaced)),
        rel_(std::move(rel)),
        note_(std::move(note)) {}
  const std::string& rel() const override { return rel_; }
  void recorded() override {
    if (replaced_ && *replaced_ != rel_) cover_file_shared(*db_, thumbs_, item_id_, *replaced_);
    note_.end(thumbs_ / rel_);
  }
  void given_up() override {
    remove_cover_files(thumbs_, rel_);
    note_.end(std::nullopt);
  }

 private:
  std::shared_ptr<media_lib::Database> db_;
  fs::path thumbs_;
  int64_t item_id_;
  std::optional<std::string> replaced_;
  std::string rel_;
  CoverWorkNote note_;
};

class VaultHooks final : public media_lib::AttachVault {
 public:
  std::expected<std::unique_ptr<media_lib::SealedCover>, std::string> seal_cover(
      const AttachEnv& env, const e2e_core::VaultSession& session, int64_t item_id,
      const std::optional<std::string>& replaced, std::optional<int64_t> file_type,
      const fs::path& poster) const override {
    // Noted while it is written, and the note held until the caller has recorded it: a kill
    // before that leaves it to the next start, which removes it unless a row names it (and the
    // replaced cover once one does).
    auto note = begin_cover_work(places_of(env), replaced);
    auto made = generate_sealed_thumbnail(places_of(env), session, file_type, poster, note);
    if (!made || !*made) {
      note.end(std::nullopt);
      if (!made) return std::unexpected(made.error());
      return nullptr;
    }
    return std::make_unique<NotedSealedCover>(env, item_id, replaced, std::move(**made), std::move(note));
  }

  std::expected<void, std::string> encrypt_item_files(const AttachEnv& env, int64_t item_id,
                                                      const std::string& session_id,
                                                      const media_lib::VaultPlacement& placement) const override {
    const ToggleEnv toggle{env.paths, *env.db, *env.sessions, *env.cleanup, env.names, nullptr};
    auto done = toggle_media_encryption(toggle, {session_id, item_id, true, placement.location, placement.source_handling});
    if (!done) return std::unexpected(done.error());
    return {};
  }

  std::expected<std::unique_ptr<media_lib::VaultMediaSource>, std::string> open_media(
      const AttachEnv& env, const e2e_core::VaultSession& session, const fs::path& file) const override {
    auto reader = e2e_core::open_encrypted_media(session, file);
    if (!reader) return std::unexpected(reader.error());
    if (!reader->not_chunked) return std::make_unique<RangeSource>(std::move(*reader));
    e2e_core::PreparePreviewRequest request{session.id, file.string()};
    auto preview =
        e2e_core::prepare_preview(env.paths.preview_temp_dir, session.vault_id, session.vault_key.span(), request);
    if (!preview) return std::unexpected(preview.error());
    return std::make_unique<PreviewSource>(env.paths.preview_temp_dir, fs::path(preview->temp_path));
  }
};

}  // namespace

std::shared_ptr<media_lib::AttachVault> make_attach_vault() { return std::make_shared<VaultHooks>(); }

}  // namespace kz::e2e
