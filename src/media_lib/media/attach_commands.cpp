/*
 * Serves one command: its body reads the arguments from the call, runs attach_media_resource on
 * the runtime's blocking pool, waits for it and answers with the updated item as JSON.
 */
#include "media_lib/media/attach_commands.hpp"

#include "app-support/runtime.hpp"
#include "media_lib/media/attach_resources.hpp"

namespace kz::media_lib {

using commands::Call;
using commands::CommandError;
using commands::Json;
using commands::Outcome;

namespace {

Outcome attach_media_resource_body(Call& call) {
  ResourceRole role = ResourceRole::alternate();
  // A role that is absent or has an unknown name becomes alternate; neither is an error.
  if (auto name = call.opt_text("role")) role = ResourceRole::from_name(*name).value_or(ResourceRole::alternate());
  auto env = attach_env_from_states(call.registry());
  if (!env) return std::unexpected(CommandError::api(env.error()));
  const int64_t item_id = call.integer("assetId");
  const std::string path = call.text("path");
  const std::optional<std::string> session_id = call.opt_text("sessionId");
  // Files and database: on the blocking pool.
  auto joined = env->runtime
                    ->spawn_blocking([&, env = *env] { return attach_media_resource(env, item_id, path, role, session_id); })
                    .join();
  // Two layers can fail: the outer result is the pool job itself, the inner one what
  // attach_media_resource returned. The job captures locals by reference, so it has to be joined
  // before this function returns.
  if (!joined) return std::unexpected(CommandError::message(joined.error()));
  if (!*joined) return std::unexpected(CommandError::api(joined->error()));
  return media_item_to_json(**joined);
}

}  // namespace

void register_attach_commands(commands::Dispatcher& dispatcher) {
  (void)dispatcher.register_body("attach_media_resource", attach_media_resource_body);
}

}  // namespace kz::media_lib
