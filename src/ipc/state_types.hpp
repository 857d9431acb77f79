// Which C++ type stands for each kind of managed state in this build. A subsystem that lands a
// state type wires it in state_types.cpp.
#pragma once

#include <typeindex>

#include "app_state/managed_state.hpp"
#include "app_state/state_registry.hpp"

namespace kz::commands {

// Whether an instance of the kind is managed. A kind whose type is not part of this build is
// never managed.
bool is_managed(const app::StateRegistry& registry, app::StateKind kind);

// The registry key of the type that stands for the kind (StateRegistry::key_of).
std::type_index state_type(app::StateKind kind);

}  // namespace kz::commands
