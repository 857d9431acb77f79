// The event bus: background work anywhere posts `WebviewEvent`s on one `BusState`; the
// "event-bus" worker takes them off in order and hands each to the web view emitter. Producers
// never block; a UI that falls more than 1024 events behind loses the oldest ones.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app-support/broadcast.hpp"
#include "app-support/cancellation.hpp"
#include "app-support/webview_event.hpp"

namespace kz::app_support {

class TaskManager;

inline constexpr size_t kEventBusCapacity = 1024;

// The shared bus state: the sending handle of a broadcast channel of `WebviewEvent`s.
struct BusState {
  BroadcastSender<WebviewEvent> sender{kEventBusCapacity};
};

// What the event-bus plugin sets up: a bus with no receiver yet.
std::shared_ptr<BusState> make_bus_state();

// Sends the event to every live receiver, or discards it when there is none. Never blocks.
void publish_event(const BusState& bus, WebviewEvent event);

// A receiver positioned at the next event to be sent.
BroadcastReceiver<WebviewEvent> subscribe(const BusState& bus);

// Delivers one named event with its JSON payload to the web view. The desktop shell provides
// the real one; an error is a text that the dispatcher logs.
class WebviewEmitter {
 public:
  virtual ~WebviewEmitter() = default;
  virtual std::expected<void, std::string> emit(std::string_view channel, std::string_view payload_json) = 0;
};

// Turns the event into its channel and payload and emits it; a failure is logged
// ("[event-bus] failed to emit <channel>: <error>") and the event dropped.
void emit_webview_event(WebviewEmitter& emitter, const WebviewEvent& event);

// The dispatcher loop: forwards every event until the token is cancelled or the bus closes,
// logging "[event-bus] dispatcher lagged, dropped <k> outbound event(s)" when it fell behind.
void event_bus_worker(BroadcastReceiver<WebviewEvent>& receiver, WebviewEmitter& emitter,
                      const CancellationToken& token);

// Subscribes a receiver and registers the "event-bus" worker. Without a bus it logs
// "[event-bus] BusState is not managed; dispatcher not started" and registers nothing.
// Returns whether the worker was registered.
bool start_event_bus_dispatcher(const std::shared_ptr<BusState>& bus, TaskManager& tasks,
                                std::shared_ptr<WebviewEmitter> emitter);

}  // namespace kz::app_support
