// The single subtitle generation: the queue slot that allows one job at a time, its progress
// publishing, the fraction callback the pipeline reports to, and the naming of the new file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/webview_event.hpp"

namespace kz::app_support {
struct BusState;
}

namespace kz::subtitle_tools {

using app_support::GenerationPhase;
using app_support::GenerationProgress;

// Managed state: the current job's latest progress and its cancellation token, or nothing.
class GenerationQueue {
 public:
  struct Slot {
    GenerationProgress progress;
    app_support::CancellationToken token;
  };

  // The running job's file name, if any.
  std::optional<std::string> running_file() const;
  // Fills the empty slot; false when a job holds it already. The caller then publishes `first`.
  bool try_start(const GenerationProgress& first, const app_support::CancellationToken& token);
  // Cancels the running job's token, if any.
  void cancel() const;
  // A copy of the running job's latest progress.
  std::optional<GenerationProgress> status() const;
  // Stores a running phase's progress, or empties the slot for an end phase; posts the event
  // on the bus (when there is one) while the lock is held, so the events and the stored status
  // never disagree.
  void publish_progress(const GenerationProgress& progress, const app_support::BusState* bus);

 private:
  mutable std::mutex mutex_;
  std::optional<Slot> slot_;
};

bool is_running_phase(GenerationPhase phase);

// The fraction callback of one job: stops when a token is cancelled and publishes a copy of the
// template whenever the fraction moved by at least 0.01.
class FractionReporter {
 public:
  FractionReporter(GenerationQueue& queue, const app_support::BusState* bus, GenerationProgress progress_template,
                   app_support::CancellationToken job, app_support::CancellationToken shutdown)
      : queue_(queue), bus_(bus), template_(std::move(progress_template)), job_(std::move(job)),
        shutdown_(std::move(shutdown)) {}
  // Answers false when the job must stop.
  bool operator()(float fraction);

 private:
  GenerationQueue& queue_;
  const app_support::BusState* bus_;
  GenerationProgress template_;
  app_support::CancellationToken job_;
  app_support::CancellationToken shutdown_;
  float last_ = 0.0f;
};

// The name of a new generated subtitle and the resources it replaces.
struct GeneratedName {
  std::string file_name;              // "<stem>.gen-<N>.srt"
  std::vector<int64_t> replaced_ids;  // resources to trash after attaching (replace only)
};
struct NamedResource {
  int64_t id = 0;
  std::string file_name;
};
// `taken` answers whether a file of that name already lies in the source file's folder (asked
// only for a user's own file on a writable volume; pass none otherwise).
GeneratedName generated_subtitle_name(std::string_view stem, const std::vector<NamedResource>& resources, bool replace,
                                      const std::function<bool(const std::string&)>& taken);

}  // namespace kz::subtitle_tools
