// What the encoder knows about one record besides its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "observability/log.hpp"

namespace kz::obs {

struct LogLineContext {
  uint64_t ts_ms = 0;  // when the record was encoded (0 when the clock reads before the epoch)
  Level level = Level::Info;
  std::optional<std::string_view> module;
  std::optional<std::string_view> file;
  std::optional<uint32_t> line;
};

}  // namespace kz::obs
