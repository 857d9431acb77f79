// The model store: where the units of every model pack are installed under one models folder,
// the marker that proves an install complete, the shared work folder of partial downloads and
// staging folders, the per-unit install guard, the disk-space rule, finalisation, pruning,
// removal and the status figures of a pack.
//
//   M/<id>/<version>/              installed unit, with its marker ".model-store.json"
//   M/.partial/<sha256>.download   a unit's download, kept between runs for resuming
//   M/.partial/<sha256>.staging/   where a unit is assembled before it moves into place
//
// Every file change goes through the write gate. Operations are blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/webview_event.hpp"
#include "model-store/spec.hpp"
#include "net-support/http_client.hpp"

namespace kz::model_store {

namespace fs = std::filesystem;
using app_support::InstallPhase;
using app_support::InstallProgress;

inline constexpr const char* kMarkerFile = ".model-store.json";
inline constexpr const char* kPartialDir = ".partial";
// The room every install keeps free beyond what it writes.
inline constexpr uint64_t kSpaceMargin = 1ull << 30;

// ---- Errors -------------------------------------------------------------------------------

struct StoreError {
  struct InvalidSpec { std::string message; };
  struct AlreadyInstalling {};
  struct Cancelled {};
  struct Http { long status = 0; };
  struct Interrupted { std::string message; };
  struct SizeMismatch { uint64_t expected = 0; uint64_t got = 0; };
  struct NoSpace { uint64_t needed = 0; uint64_t available = 0; };
  struct ChecksumMismatch { std::string expected; std::string got; };
  struct Missing { std::vector<std::string> names; };
  struct WrongFile { std::string name; };
  struct DownloadOnly {};
  struct Io { std::string message; };

  using Variant = std::variant<InvalidSpec, AlreadyInstalling, Cancelled, Http, Interrupted, SizeMismatch, NoSpace,
                               ChecksumMismatch, Missing, WrongFile, DownloadOnly, Io>;
  Variant value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // The text the UI sees.
  std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

StoreError io_error(std::string message);

// ---- The live pack ------------------------------------------------------------------------

// Wraps a progress record into the UI event of the pack's channel.
using ProgressEvent = std::function<app_support::WebviewEvent(const InstallProgress&)>;

struct PackOptions {
  MirrorHosts hosts;
  // The pack's client waits this long for a byte before a request fails; there is no limit on
  // a whole transfer.
  std::chrono::milliseconds read_timeout{60'000};
};

// One model pack: created once, shared by reference.
class ModelPack {
 public:
  ModelPack(fs::path models_dir, std::vector<ModelSpec> specs, std::vector<ModelCredit> credits,
            std::string task_name, ProgressEvent progress_event, PackOptions options = {});
  ModelPack(const ModelPack&) = delete;
  ModelPack& operator=(const ModelPack&) = delete;

  const fs::path& models_dir() const { return models_dir_; }
  const std::vector<ModelSpec>& specs() const { return specs_; }
  const std::vector<ModelCredit>& credits() const { return credits_; }
  const std::string& task_name() const { return task_name_; }
  const MirrorHosts& hosts() const { return options_.hosts; }
  const net::HttpClient& http() const { return http_; }
  app_support::WebviewEvent progress_event(const InstallProgress& progress) const { return progress_event_(progress); }

  // ---- install guard: the sha256 of every unit being installed or removed right now
  bool try_claim(const std::string& sha256);
  void release(const std::string& sha256);

  // ---- install state
  struct InstallState {
    InstallProgress progress;
    std::optional<app_support::CancellationToken> token;  // present exactly while installing
  };
  InstallState install_state() const;
  // Under the state mutex: a new token when none is present (none otherwise).
  std::optional<app_support::CancellationToken> begin_install(uint64_t total);
  // Stores the progress and, when finishing, drops the token.
  void store_progress(const InstallProgress& progress, bool finish);
  // Cancels the running install's token; false when nothing runs.
  bool cancel_install();

 private:
  fs::path models_dir_;
  std::vector<ModelSpec> specs_;
  std::vector<ModelCredit> credits_;
  std::string task_name_;
  ProgressEvent progress_event_;
  PackOptions options_;
  net::HttpClient http_;
  std::mutex guard_mutex_;
  std::set<std::string> guard_;
  mutable std::mutex state_mutex_;
  InstallState state_;
};

std::shared_ptr<ModelPack> new_model_pack(fs::path models_dir, std::vector<ModelSpec> specs,
                                          std::vector<ModelCredit> credits, std::string task_name,
                                          ProgressEvent progress_event, PackOptions options = {});

// Holds one unit's place in its pack's install guard; releases it when dropped.
class InstallGuard {
 public:
  InstallGuard(ModelPack& pack, std::string sha256) : pack_(&pack), sha256_(std::move(sha256)) {}
  InstallGuard(InstallGuard&& other) noexcept : pack_(std::exchange(other.pack_, nullptr)), sha256_(std::move(other.sha256_)) {}
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  InstallGuard& operator=(InstallGuard&&) = delete;
  ~InstallGuard() {
    if (pack_) pack_->release(sha256_);
  }

 private:
  ModelPack* pack_;
  std::string sha256_;
};

// ---- Store operations ---------------------------------------------------------------------

struct UnitState {
  struct Installed { fs::path folder; };
  struct Incomplete { fs::path folder; std::vector<std::string> missing; };
  struct NotInstalled {};
  std::variant<Installed, Incomplete, NotInstalled> value;
  bool installed() const { return std::holds_alternative<Installed>(value); }
};

// The marker's JSON text: {"id", "version", "sha256"}, two-space indent, no final newline.
std::string marker_text(const ModelSpec& spec);

fs::path unit_folder(const ModelPack& pack, const ModelSpec& spec);

struct PartialPaths {
  fs::path partial_dir;
  fs::path download_file;
};
// Creates M/.partial when missing.
StoreResult<PartialPaths> partial_paths(const ModelPack& pack, const ModelSpec& spec);
fs::path staging_folder(const ModelPack& pack, const ModelSpec& spec);

UnitState check_installed(const ModelPack& pack, const ModelSpec& spec);
// Every unit's folder in table order when all are installed.
std::optional<std::vector<fs::path>> installed_dirs(const ModelPack& pack);
uint64_t model_bytes_present(const ModelPack& pack);

StoreResult<InstallGuard> acquire_install_guard(ModelPack& pack, const ModelSpec& spec);

// The free space an install of `spec` needs: what is left to download, the margin, the
// unpacked size for an archive and once more when a previous install of the version exists.
uint64_t space_needed(const ModelSpec& spec, uint64_t partial_bytes, bool version_present);
StoreResult<void> check_disk_space(const ModelPack& pack, const ModelSpec& spec, const PartialPaths& paths);

// Writes the marker into `content_root` and moves it into place (replacing an older copy).
StoreResult<fs::path> finalize_unit(const ModelPack& pack, const ModelSpec& spec, const fs::path& content_root,
                                    const fs::path& staging);

// Removes every version folder of the unit's id but its own; answers the removed names.
StoreResult<std::vector<std::string>> prune_other_versions(const ModelPack& pack, const ModelSpec& spec);

// Removes every unit of the pack (downloads, staging folders, every version); refused while an
// install or import runs.
std::expected<void, std::string> remove_model(ModelPack& pack);

inline constexpr const char* kStillDownloading = "the model is still downloading — stop it first";

// ---- Status figures -----------------------------------------------------------------------

uint64_t pack_download_size(const ModelPack& pack);
uint64_t pack_installed_size(const ModelPack& pack);
std::vector<ModelFile> pack_files(const ModelPack& pack);
std::vector<ModelCredit> pack_credits(const ModelPack& pack);
std::optional<InstallProgress> install_progress_snapshot(const ModelPack& pack);
bool pack_supports_folder_import(const ModelPack& pack);
std::string models_dir_display(const ModelPack& pack);

}  // namespace kz::model_store
