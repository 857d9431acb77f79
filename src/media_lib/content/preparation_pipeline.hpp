// Files prepared for the catalogue (probed, hashed and, for a managed library, adopted into the
// content store) by a few long-lived workers of the blocking pool while one writer takes the
// results in order. Each worker takes the next file no one took yet, at most a window ahead of
// the writer, so the writer sleeps only while the file it needs next is not ready: a handful of
// thread wake-ups serve many files instead of one per file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app-support/cancellation.hpp"
#include "app-support/runtime.hpp"
#include "media_lib/content/file_probe.hpp"

namespace kz::media_lib {

struct PreparationOptions {
  bool managed = false;                  // adopt into the content store at `store_root`
  std::filesystem::path store_root;
  size_t workers = 4;                    // files prepared at once
  size_t window = 1000;                  // prepared files that may wait for the writer
};

class PreparationPipeline {
 public:
  // The task failed to run (its error text), or the preparation's own answer.
  using Outcome = std::expected<std::expected<FileMapping, ProbeError>, std::string>;

  // Starts preparing `paths` in order. `cancel` stops the preparations (they stop at their next
  // chunk); the pipeline never cancels it.
  PreparationPipeline(app_support::Runtime& runtime, std::vector<std::string> paths,
                      const app_support::CancellationToken& cancel, const PreparationOptions& options);
  PreparationPipeline(const PreparationPipeline&) = delete;
  PreparationPipeline& operator=(const PreparationPipeline&) = delete;
  // Stops the preparations still running and waits for the workers.
  ~PreparationPipeline();

  // Waits until the k-th file is prepared (Ready), `cancel` is cancelled (Cancelled) or the
  // deadline passes (TimedOut).
  app_support::WaitStatus wait(size_t k, std::chrono::steady_clock::time_point deadline);
  // The bytes the k-th file's preparation has read so far, until the file is taken.
  uint64_t bytes_read(size_t k) const;
  // The k-th result once `wait` answered Ready; files are taken in order, each once.
  Outcome take(size_t k);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  app_support::CancelRegistration registration_;
  std::vector<app_support::JoinHandle<void>> workers_;
};

}  // namespace kz::media_lib
