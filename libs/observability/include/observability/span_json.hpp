// The current trace id as a JSON value, for event payloads that carry it.
#pragma once

#include <nlohmann/json.hpp>

#include "observability/span.hpp"

namespace kz::obs {

// The current span's trace id as a JSON string; null outside every span.
inline nlohmann::json trace_id_json() {
  if (auto id = current_trace_id()) return *id;
  return nullptr;
}

}  // namespace kz::obs
