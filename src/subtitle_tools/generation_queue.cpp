/*
 * Holds one subtitle generation at a time in a mutex-guarded slot and picks the name of its output
 * file. try_start fills the slot, FractionReporter passes the job's progress to publish_progress,
 * and publishing a phase other than Loading or Transcribing empties the slot for the next job.
 * cancel only signals the token, so the slot stays taken until such an end phase is published.
 */
#include "subtitle_tools/generation_queue.hpp"

#include <charconv>
#include <functional>

#include "app-support/event_bus.hpp"

namespace kz::subtitle_tools {

bool is_running_phase(GenerationPhase phase) {
  return phase == GenerationPhase::Loading || phase == GenerationPhase::Transcribing;
}

std::optional<std::string> GenerationQueue::running_file() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->progress.file_name;
}

bool GenerationQueue::try_start(const GenerationProgress& first, const app_support::CancellationToken& token) {
  std::lock_guard lock(mutex_);
  if (slot_) return false;
  slot_ = Slot{first, token};
  return true;
}

void GenerationQueue::cancel() const {
  std::lock_guard lock(mutex_);
  if (slot_) slot_->token.cancel();
}

std::optional<GenerationProgress> GenerationQueue::status() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->progress;
}

void GenerationQueue::publish_progress(const GenerationProgress& progress, const app_support::BusState* bus) {
  std::lock_guard lock(mutex_);
  if (is_running_phase(progress.phase)) {
    // A running phase that arrives after the slot was emptied doesn't fill it again, though its
    // event is still posted.
    if (slot_) slot_->progress = progress;
  } else {
    slot_.reset();
  }
  if (bus) app_support::publish_event(*bus, app_support::WebviewEvent{app_support::WebviewEvent::SubtitleGenerateProgress{progress}});
}

bool FractionReporter::operator()(float fraction) {
  if (job_.is_cancelled() || shutdown_.is_cancelled()) return false;
  // last_ moves only on a publish, so small steps add up: after 0.01, a call with 0.015 is skipped
  // and 0.02 goes out. A first call with 0 publishes nothing.
  if (fraction - last_ >= 0.01f) {
    last_ = fraction;
    GenerationProgress p = template_;
    p.fraction = fraction;
    queue_.publish_progress(p, bus_);
  }
  return true;
}

namespace {

// The N of "<stem>.gen-<N>.srt" when the name has that form and N fits 32 bits.
std::optional<uint32_t> generated_number(std::string_view name, std::string_view stem) {
  const std::string prefix = std::string(stem) + ".gen-";
  if (!name.starts_with(prefix) || !name.ends_with(".srt")) return std::nullopt;
  // The 4 is the length of ".srt". The prefix ends in '-', which ".srt" lacks, so the two can't
  // overlap and the length can't wrap below zero.
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

GeneratedName generated_subtitle_name(std::string_view stem, const std::vector<NamedResource>& resources, bool replace,
                                      const std::function<bool(const std::string&)>& taken) {
  GeneratedName out;
  // 64 bits wide, so that one more than the largest 32-bit number doesn't wrap to 0.
  uint64_t largest = 0;
  const std::string legacy = std::string(stem) + ".generated.srt";
  for (const auto& r : resources) {
    const auto n = generated_number(r.file_name, stem);
    // Replaced files don't count towards the largest number, so replacing "clip.gen-1.srt" gives
    // that same name again unless `taken` claims it.
    if (replace && (n || r.file_name == legacy)) {
      out.replaced_ids.push_back(r.id);
      continue;
    }
    if (n && *n > largest) largest = *n;
  }
  uint64_t next = largest + 1;
  auto name_of = [&](uint64_t n) { return std::string(stem) + ".gen-" + std::to_string(n) + ".srt"; };
  if (taken) {
    while (taken(name_of(next))) ++next;
  }
  out.file_name = name_of(next);
  return out;
}

}  // namespace kz::subtitle_tools
