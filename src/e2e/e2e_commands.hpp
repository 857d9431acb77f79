// The vault commands of this layer: moving a medium into or out of the open vault, showing the
// encrypted-file pattern, renaming encrypted files to a new pattern.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ipc/invoke.hpp"
#include "e2e/media_toggle.hpp"

namespace kz::e2e {

void register_vault_commands(commands::Dispatcher& dispatcher);

// The toggle request from its JSON record: every key required, the two choices exact. The
// error is the decoder's description ("missing field `media_id`", "unknown variant ...").
std::expected<ToggleMediaEncryptionRequest, std::string> toggle_request_from_json(const nlohmann::ordered_json& j);
nlohmann::ordered_json toggle_response_to_json(const ToggleMediaEncryptionResponse& response);

}  // namespace kz::e2e
