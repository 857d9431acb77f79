/*
 * Maps the identity strategy to and from its text name and reads it from the config file. Loading
 * reads, parses, finds the member and looks up the name; a failure at any of these gives PathOnly,
 * so a caller cannot tell the fallback from a stored choice.
 */
#include "app_state/identity_config.hpp"

#include <system_error>

#include "fs-support/file.hpp"
#include "observability/log.hpp"
#include "util-common/json.hpp"

namespace kz::app {

std::string_view to_string(IdentityStrategy strategy) {
  return strategy == IdentityStrategy::PathPlusInode ? "path_plus_inode" : "path_only";
}

std::optional<IdentityStrategy> identity_strategy_from_string(std::string_view text) {
  if (text == "path_only") return IdentityStrategy::PathOnly;
  if (text == "path_plus_inode") return IdentityStrategy::PathPlusInode;
  return std::nullopt;
}

IdentityStrategy load_identity_strategy(const std::filesystem::path& file) {
  auto text = fs_support::read_file_to_string(file);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      KZ_WARN("kelmo_zib_lib::media_identity", "failed to read identity config, using default strategy");
    }
    return IdentityStrategy::PathOnly;
  }
  auto json = util::parse_json_strict(*text);
  if (!json || !json->is_object()) return IdentityStrategy::PathOnly;
  auto it = json->find("strategy");
  if (it == json->end()) return IdentityStrategy::PathOnly;
  // The name as a string, or the one-key object whose key is the name.
  if (it->is_object() && it->size() == 1) {
    // For {"strategy":{"path_plus_inode":null}} the key decides and its value is not looked at. An
    // object with no key or several fails the string check below and gives PathOnly.
    return identity_strategy_from_string(it->begin().key()).value_or(IdentityStrategy::PathOnly);
  }
  if (!it->is_string()) return IdentityStrategy::PathOnly;
  return identity_strategy_from_string(it->get<std::string>()).value_or(IdentityStrategy::PathOnly);
}

}  // namespace kz::app
