#include "commands/bodies.hpp"

#include "commands/app_info.hpp"

namespace kz::commands {

void register_available_bodies(Dispatcher& dispatcher) {
  register_app_info_commands(dispatcher);
}

}  // namespace kz::commands
