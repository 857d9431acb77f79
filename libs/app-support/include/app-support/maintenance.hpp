// The world gate seen from the rest of the application: the "maintenance-events" worker that
// forwards every change of the gate to the UI ("app:maintenance"), and the wait every other
// background worker makes before touching the library.
#pragma once

#include <memory>

#include "app-support/cancellation.hpp"
#include "app-support/watch.hpp"
#include "app-support/world_gate.hpp"

namespace kz::app_support {

struct BusState;
class TaskManager;

// Returns at once when there is no gate or it is open; otherwise waits until it opens or goes
// away. Never fails; false only when the token was cancelled first (the caller then stops).
bool wait_for_world_gate(const WorldGate* gate, const CancellationToken& token);

// The worker loop: on every change of the gate, posts `Maintenance` with the newest value on
// the bus (nothing without a bus). Several changes between two wake-ups give one event.
void maintenance_events_worker(WatchReceiver<GateValue>& gate, const BusState* bus, const CancellationToken& token);

// Registers "maintenance-events" with a fresh subscription to the gate (its current value
// counts as seen, so nothing is posted until the first change).
void start_maintenance_events(const WorldGate& gate, std::shared_ptr<BusState> bus, TaskManager& tasks);

}  // namespace kz::app_support
