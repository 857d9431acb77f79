/*
 * Announces long-running work through one watched value: a Progress means the gate is held, an
 * empty value means it is open. Beginning work stores the Progress and returns a guard; releasing
 * or destroying that guard stores the empty value, which lets waiters through.
 */
#include "app-support/world_gate.hpp"

namespace kz::app_support {

WorldGateGuard::~WorldGateGuard() { release(); }

void WorldGateGuard::release() {
  if (!sender_) return;
  sender_->send(std::nullopt);
  // Dropping the sender makes a second release a no-op, so the destructor cannot reopen a gate
  // that was begun again after an explicit release.
  sender_.reset();
}

void WorldGateGuard::set_done(uint64_t done) {
  if (!sender_) return;
  sender_->send_modify([done](GateValue& value) {
    if (value) value->done = done;
  });
}

WorldGate::WorldGate() : sender_(std::nullopt) {}

WorldGateGuard WorldGate::begin(std::string kind, uint64_t done, uint64_t total) {
  sender_.send(Progress{std::move(kind), done, total});
  return WorldGateGuard(sender_);
}

void WorldGate::set_done(uint64_t done) {
  sender_.send_modify([done](GateValue& value) {
    if (value) value->done = done;
  });
}

bool WorldGate::wait_open(const CancellationToken& token) const {
  auto receiver = sender_.subscribe();
  // Only cancellation gives false; a closed channel counts as open.
  return receiver.wait_for([](const GateValue& v) { return !v.has_value(); }, token) != WatchStatus::Cancelled;
}

std::optional<Progress> WorldGate::current() const { return sender_.borrow(); }

WatchReceiver<GateValue> WorldGate::subscribe() const { return sender_.subscribe(); }

}  // namespace kz::app_support
