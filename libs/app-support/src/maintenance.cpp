/*
 * Lets callers wait on the world gate, and runs a worker that publishes the gate values it picks
 * up on the event bus until its token is cancelled or the gate's channel closes.
 */
#include "app-support/maintenance.hpp"

#include "app-support/event_bus.hpp"
#include "app-support/task_manager.hpp"

namespace kz::app_support {

bool wait_for_world_gate(const WorldGate* gate, const CancellationToken& token) {
  if (!gate) return !token.is_cancelled();
  return gate->wait_open(token);
}

void maintenance_events_worker(WatchReceiver<GateValue>& gate, const BusState* bus, const CancellationToken& token) {
  for (;;) {
    switch (gate.changed(token)) {
      case WatchStatus::Cancelled:
      case WatchStatus::Closed:
        return;
      case WatchStatus::Changed:
        break;
    }
    GateValue value = gate.borrow_and_update();
    if (bus) publish_event(*bus, WebviewEvent{WebviewEvent::Maintenance{std::move(value)}});
  }
}

void start_maintenance_events(const WorldGate& gate, std::shared_ptr<BusState> bus, TaskManager& tasks) {
  // Subscribing here, before the spawn, means that a gate change made before the worker starts
  // running is not missed.
  auto receiver = std::make_shared<WatchReceiver<GateValue>>(gate.subscribe());
  tasks.spawn("maintenance-events", [receiver, bus = std::move(bus)](const CancellationToken& token) {
    maintenance_events_worker(*receiver, bus.get(), token);
  });
}

}  // namespace kz::app_support
