#include "commands/headless.hpp"

#include <future>
#include <ostream>

#include "app/app_paths.hpp"
#include "commands/runtime_spawner.hpp"
#include "observability/log.hpp"

namespace kz::commands {

std::shared_ptr<app::StateRegistry> headless_states() {
  auto states = std::make_shared<app::StateRegistry>();
  if (auto paths = app::resolve_app_paths()) {
    states->manage(std::move(*paths));
  } else {
    KZ_WARN("commands::headless", "[invoke] {}", paths.error());
  }
  return states;
}

int run_headless_invoke(std::string_view command, std::string_view args_json, std::ostream& out, std::ostream& err,
                        std::shared_ptr<app::StateRegistry> states) {
  Json payload = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) {
    err << Json("invalid JSON arguments for command " + std::string(command)).dump() << '\n';
    return 1;
  }
  auto runtime = std::make_shared<app_support::Runtime>();
  Dispatcher dispatcher(std::move(states), runtime_spawner(runtime));
  register_available_bodies(dispatcher);
  std::promise<Answer> promise;
  auto answered = promise.get_future();
  dispatcher.dispatch(
      {std::string(command), std::move(payload), Resolver([&promise](Answer a) { promise.set_value(std::move(a)); })});
  const Answer answer = answered.get();
  (answer.ok ? out : err) << answer.json << '\n';
  return answer.ok ? 0 : 1;
}

}  // namespace kz::commands
