// The migration texts compiled into the binary (generated from migrations/*.sql).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kz::media_lib::detail {

struct EmbeddedMigrationText {
  int64_t version;
  std::string_view file_name;
  std::string_view sql;
  std::array<uint8_t, 48> checksum;  // SHA-384 of `sql`, computed when the binary was built
};

// In version order.
std::span<const EmbeddedMigrationText> embedded_migration_texts();

}  // namespace kz::media_lib::detail
