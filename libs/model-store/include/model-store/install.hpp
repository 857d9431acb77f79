// Installing a model pack from the network, one unit after the other in table order: download
// into the work folder (resuming with a range request), verify the SHA-256, stage (a rename,
// or a checked tar extraction), check the required files and finalise. Progress goes to the
// pack's install state and, with an event bus, to the UI; the last record tells the outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "app-support/cancellation.hpp"
#include "model-store/store.hpp"

namespace kz::app_support {
struct BusState;
class TaskManager;
}  // namespace kz::app_support

namespace kz::model_store {

inline constexpr uint64_t kProgressStep = 1ull << 20;  // one report per MiB of download

// Called with whether the install succeeded, after its last progress record.
using OnFinished = std::function<void(bool success)>;

// A new install token and the "downloading" record for `total` bytes, unless an install or an
// import of the pack runs already (none then).
std::optional<app_support::CancellationToken> begin_model_install(ModelPack& pack, uint64_t total);

// Stores the record (dropping the token when finishing) and posts the pack's event on the bus.
void set_install_progress(ModelPack& pack, const app_support::BusState* bus, const InstallProgress& progress,
                          bool finish);

// The install task's inputs.
struct InstallRun {
  std::shared_ptr<ModelPack> pack;
  std::shared_ptr<app_support::BusState> bus;  // may be null
  bool use_mirror = false;
  OnFinished on_finished;
  app_support::CancellationToken install_token;
  app_support::CancellationToken worker_token;
};

// The whole install of a pack; its outcome is the last progress record and the hook's argument.
void run_model_install(const InstallRun& run);

// Starts the pack's install as a worker named by the pack's task name; does nothing (false)
// when an install or import of the pack runs already.
bool spawn_model_install_worker(app_support::TaskManager& tasks, std::shared_ptr<ModelPack> pack,
                                std::shared_ptr<app_support::BusState> bus, bool use_mirror, OnFinished on_finished);

// ---- Steps shared with the import -----------------------------------------------------------

// Reports a phase of the unit being installed; answers true when the install was cancelled.
using PhaseReporter = std::function<bool(InstallPhase phase)>;

// Verify the download, stage it, check the required files and finalise the unit.
StoreResult<fs::path> install_from_download(ModelPack& pack, const ModelSpec& spec, const fs::path& download,
                                            const PhaseReporter& report);

// Unpacks a tar archive behind gzip (else bzip2) into `destination`, refusing entries that
// escape it and links, skipping devices and FIFOs, and stopping once more than `max_bytes`
// have been written. Files are written through the write gate; modes, owners and times of the
// archive are not applied. The error is the `Io` text.
StoreResult<void> extract_archive(const fs::path& archive, bool gzip, const fs::path& destination,
                                  uint64_t max_bytes);

inline constexpr const char* kArchiveTooLarge = "archive unpacks to more than the model's expected size";

}  // namespace kz::model_store
