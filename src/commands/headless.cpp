#include "commands/headless.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <ostream>

#include "app/app_config.hpp"
#include "app/bootstrap.hpp"
#include "app-support/run_events.hpp"
#include "app-support/runtime.hpp"
#include "commands/runtime_spawner.hpp"
#include "observability/encoder.hpp"
#include "observability/log.hpp"
#include "observability/sinks.hpp"
#include "platform/session_events.hpp"

namespace kz::commands {

std::expected<HeadlessApp, std::string> start_headless_app() {
  // The application's log targets without standard output.
  auto targets = obs::app_log_targets(obs::log_format_from_setting(app::load_app_config().monitoring.log_format),
                                      false);
  targets.erase(targets.begin());
  obs::install_app_logging(std::move(targets));

  HeadlessApp app;
  // The process never destroys its runtime: a worker that ignores cancellation must not hold
  // up the exit.
  app.runtime = app::make_process_runtime();
  app.states = std::make_shared<app::StateRegistry>();
  app::BootstrapHost host;
  host.states = app.states;
  host.runtime = app.runtime;
  if (auto done = app::setup_app(host); !done) return std::unexpected(done.error());
  return app;
}

void stop_headless_app(HeadlessApp& app) {
  if (!app.states) return;
  if (auto events = app.states->get<platform::SessionEvents>()) events->stop();
  if (auto services = app.states->get<app_support::RunServices>()) app_support::shutdown_background_workers(*services);
  if (auto logger = obs::logger()) logger->flush();
}

int run_headless_invoke(std::string_view command, std::string_view args_json, std::ostream& out, std::ostream& err,
                        std::shared_ptr<app::StateRegistry> states, std::shared_ptr<app_support::Runtime> runtime) {
  Json payload = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) {
    err << Json("invalid JSON arguments for command " + std::string(command)).dump() << '\n';
    return 1;
  }
  const bool own_runtime = !runtime;
  if (own_runtime) runtime = std::make_shared<app_support::Runtime>();
  Answer answer;
  {
    Dispatcher dispatcher(std::move(states), runtime_spawner(runtime));
    register_available_bodies(dispatcher);
    std::promise<Answer> promise;
    auto answered = promise.get_future();
    dispatcher.dispatch({std::string(command), std::move(payload),
                         Resolver([&promise](Answer a) { promise.set_value(std::move(a)); })});
    answer = answered.get();
  }
  // A task that answered may still hold the runtime for a moment; the runtime we made must not
  // be destroyed on one of its own threads.
  if (own_runtime) {
    for (int i = 0; i < 5000 && runtime.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (answer.ok ? out : err) << answer.json << '\n';
  return answer.ok ? 0 : 1;
}

}  // namespace kz::commands
