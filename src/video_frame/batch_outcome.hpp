// Batch outcomes: the one-byte answers that the frame-strip and thumbnail queues send to callers
// waiting for a list of media, over one-shot channels, and the tally a caller keeps of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "app-support/cancellation.hpp"

namespace kz::video_frame {

enum BatchOutcome : uint8_t {
  kOutcomeDone = 0,
  kOutcomeFailed = 1,
  kOutcomeSkipped = 2,
  kOutcomeCancelled = 3,
};

namespace detail {
struct OutcomeCell;
}

// The sending half: answers once; a second answer and an answer nobody reads are ignored.
// Dropping it unanswered tells the receiver the answer will never come.
class OutcomeSender {
 public:
  OutcomeSender() = default;
  OutcomeSender(OutcomeSender&&) noexcept = default;
  OutcomeSender& operator=(OutcomeSender&& other) noexcept;
  OutcomeSender(const OutcomeSender&) = delete;
  OutcomeSender& operator=(const OutcomeSender&) = delete;
  ~OutcomeSender();

  void send(uint8_t code);
  // True when the receiver is gone (nobody will read an answer).
  bool receiver_dropped() const;

 private:
  friend std::pair<OutcomeSender, class OutcomeReceiver> outcome_channel();
  explicit OutcomeSender(std::shared_ptr<detail::OutcomeCell> cell) : cell_(std::move(cell)) {}
  void release();
  std::shared_ptr<detail::OutcomeCell> cell_;
};

class OutcomeReceiver {
 public:
  OutcomeReceiver() = default;
  OutcomeReceiver(OutcomeReceiver&&) noexcept = default;
  OutcomeReceiver& operator=(OutcomeReceiver&& other) noexcept;
  OutcomeReceiver(const OutcomeReceiver&) = delete;
  OutcomeReceiver& operator=(const OutcomeReceiver&) = delete;
  ~OutcomeReceiver();

  enum class State { Pending, Answered, Dropped };
  // The answer when there is one; Dropped when the sender went away without answering.
  State poll(uint8_t* code = nullptr) const;
  // Waits until answered or dropped, the token is cancelled or the deadline passes.
  State wait(const app_support::CancellationToken& token,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

 private:
  friend std::pair<OutcomeSender, OutcomeReceiver> outcome_channel();
  explicit OutcomeReceiver(std::shared_ptr<detail::OutcomeCell> cell) : cell_(std::move(cell)) {}
  void release();
  std::shared_ptr<detail::OutcomeCell> cell_;
};

std::pair<OutcomeSender, OutcomeReceiver> outcome_channel();

// A caller's count of the answers of its batch.
struct BatchTally {
  uint64_t done = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  uint64_t cancelled = 0;
  bool operator==(const BatchTally&) const = default;
};

enum class TallyState { Pending, Counted };

// Pending while the receiver holds no answer and its sender lives. Otherwise counts it (done +1,
// and failed, skipped or cancelled +1 for codes 1, 2, 3; failed +1 for a sender dropped
// unanswered), consumes the receiver and answers Counted.
TallyState tally_batch_outcome(BatchTally& tally, OutcomeReceiver& receiver);

}  // namespace kz::video_frame
