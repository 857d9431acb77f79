#include "subtitle_tools/generation_commands.hpp"

#include <nlohmann/json.hpp>

#include "subtitle_tools/generation_queue.hpp"

namespace kz::subtitle_tools {

using commands::Call;
using commands::Json;
using commands::Outcome;

namespace {

Outcome cancel_body(Call& call) {
  call.state<GenerationQueue>().cancel();
  return Json(nullptr);
}

Outcome status_body(Call& call) {
  auto status = call.state<GenerationQueue>().status();
  if (!status) return Json(nullptr);
  Json j;
  app_support::to_json(j, *status);
  return j;
}

}  // namespace

void register_generation_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("cancel_subtitle_generation", cancel_body);
  (void)dispatcher.register_body("subtitle_generation_status", status_body);
}

}  // namespace kz::subtitle_tools
