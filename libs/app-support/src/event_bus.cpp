/*
 * Carries events from any part of the program to the web view. Publishers send into the bus's
 * broadcast channel, and one background task receives from it and hands each event to the emitter
 * as a channel name and a payload. An event published before the dispatcher subscribes is not
 * delivered to it, and a dispatcher that falls behind loses events and logs how many. The task
 * ends when its token is cancelled or the channel closes.
 */
#include "app-support/event_bus.hpp"

#include <exception>

#include "app-support/task_manager.hpp"
#include "observability/log.hpp"

namespace kz::app_support {

namespace {
constexpr const char* kBusTarget = "app_support::event_bus";
}

std::shared_ptr<BusState> make_bus_state() { return std::make_shared<BusState>(); }

void publish_event(const BusState& bus, WebviewEvent event) {
  bus.sender.send(std::move(event));
}

BroadcastReceiver<WebviewEvent> subscribe(const BusState& bus) { return bus.sender.subscribe(); }

void emit_webview_event(WebviewEmitter& emitter, const WebviewEvent& event) {
  const std::string_view channel = webview_event_channel(event);
  std::expected<void, std::string> result;
  // A thrown `std::exception` is turned into the same error as a failed emit, so one bad event
  // costs a log line and not the dispatcher.
  try {
    result = emitter.emit(channel, webview_event_payload(event));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) KZ_WARN(kBusTarget, "[event-bus] failed to emit {}: {}", channel, result.error());
}

void event_bus_worker(BroadcastReceiver<WebviewEvent>& receiver, WebviewEmitter& emitter,
                      const CancellationToken& token) {
  using Kind = RecvResult<WebviewEvent>::Kind;
  for (;;) {
    if (token.is_cancelled()) return;
    auto next = receiver.recv(token);
    switch (next.kind) {
      case Kind::Value:
        // The token may have been cancelled while the value was being received; it is then dropped
        // instead of emitted during shutdown.
        if (token.is_cancelled()) return;
        emit_webview_event(emitter, *next.value);
        break;
      case Kind::Lagged:
        KZ_WARN(kBusTarget, "[event-bus] dispatcher lagged, dropped {} outbound event(s)", next.lagged);
        break;
      case Kind::Cancelled:
      case Kind::Closed:
        return;
      case Kind::Empty:
        break;
    }
  }
}

bool start_event_bus_dispatcher(const std::shared_ptr<BusState>& bus, TaskManager& tasks,
                                std::shared_ptr<WebviewEmitter> emitter) {
  if (!bus) {
    KZ_WARN(kBusTarget, "[event-bus] BusState is not managed; dispatcher not started");
    return false;
  }
  // The receiver is taken now, so events posted from here on reach the dispatcher.
  auto receiver = std::make_shared<BroadcastReceiver<WebviewEvent>>(subscribe(*bus));
  // The task shares ownership of the receiver and the emitter, so both outlive this call for as
  // long as the worker exists.
  tasks.spawn("event-bus", [receiver, emitter = std::move(emitter)](const CancellationToken& token) {
    event_bus_worker(*receiver, *emitter, token);
  });
  return true;
}

}  // namespace kz::app_support
