// Asynchronous commands on the shared runtime's executor.
#pragma once

#include <memory>

#include "app-support/runtime.hpp"
#include "ipc/invoke.hpp"

namespace kz::commands {

// Spawns each task on `runtime`'s executor and lets go of its handle (the task is detached).
// When the runtime no longer accepts tasks the task is dropped, and its call is rejected.
inline Spawner runtime_spawner(std::shared_ptr<app_support::Runtime> runtime) {
  return [runtime = std::move(runtime)](std::function<void()> task) { (void)runtime->spawn(std::move(task)); };
}

// Runs each task on `runtime`'s blocking pool, detached, as runtime_spawner does.
inline Spawner runtime_blocking_spawner(std::shared_ptr<app_support::Runtime> runtime) {
  return [runtime = std::move(runtime)](std::function<void()> task) { (void)runtime->spawn_blocking(std::move(task)); };
}

}  // namespace kz::commands
