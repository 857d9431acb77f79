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

class VaultHooks final : public media_lib::AttachVault {
 public:
  std::expected<std::optional<std::string>, std::string> seal_cover(const AttachEnv& env,
                                                                    const e2e_core::VaultSession& session,
                                                                    std::optional<int64_t> file_type,
                                                                    const fs::path& poster) const override {
    // Noted while it is written; once whole it is the caller's to record (a kill before that
    // leaves it, unnamed, in the sealed folder).
    auto note = begin_cover_work(places_of(env), std::nullopt);
    auto made = generate_sealed_thumbnail(places_of(env), session, file_type, poster, note);
    if (made) {
      note.release();
    } else {
      note.end(std::nullopt);
    }
    return made;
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
