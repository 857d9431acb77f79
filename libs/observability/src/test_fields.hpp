// Test helper: a LogFields map written inline, F({{"k", 1}, {"s", "x"}}).
#pragma once

#include <initializer_list>
#include <utility>

#include "observability/fields.hpp"

namespace kz::obs {

inline LogFields F(std::initializer_list<std::pair<const char*, LogValue>> items) {
  LogFields f;
  for (const auto& [k, v] : items) f.insert_or_assign(k, v);
  return f;
}

}  // namespace kz::obs
