// Pointing a storage endpoint at the folder where its volume now lives: a few known copies
// are checked against the folder (presence, size, one hash) so that a wrong folder is refused,
// then the folder becomes this installation's mount path of the endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "media_lib/database.hpp"
#include "media_lib/media/dao/endpoint_dao.hpp"

namespace kz::media_lib {

// Copies checked against the chosen folder.
inline constexpr int64_t kRelocateSampleCount = 5;

// Why a relocation did not happen: a refusal with its own text, or a database error.
struct RelocateError {
  std::variant<std::string, sqlite::Error> value;
  bool is_refusal() const { return std::holds_alternative<std::string>(value); }
  const std::string& refusal() const { return std::get<std::string>(value); }
};

// The endpoint as listed after the change. Nothing is written unless every check passed and
// the endpoint is live.
std::expected<StorageEndpointView, RelocateError> relocate_storage_endpoint(Database& db, int64_t endpoint_id,
                                                                            std::string_view dir);

}  // namespace kz::media_lib
