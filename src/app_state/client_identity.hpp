// The machine id of this installation, kept in two places that back each other up: a
// keychain item and "client-identity.json" in the data folder. Not the library database's
// installation id (installation.json), which is another id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_config.hpp"
#include "app_state/app_paths.hpp"
#include "platform/keychain.hpp"

namespace kz::app {

// The managed state: the resolved machine id, fixed for the life of the process.
struct ClientIdentity {
  std::string machine_id;
};

// Service "<identifier>.identity.installation-id", account "primary".
platform::KeychainEntry client_identity_keychain_entry(std::string_view app_identifier = kAppIdentifier);

// The text trimmed at both ends; none when absent or blank.
std::optional<std::string> normalize_machine_id(std::optional<std::string_view> text);

// The file's canonical text: {"machine_id": id} indented by two spaces, no final newline.
std::string client_identity_file_text(std::string_view machine_id);

// The lock file that lets one process at a time pick and store the machine id.
std::filesystem::path client_identity_lock_file(const AppPaths& paths);

// Picks the machine id (keychain item, else the file, else a new random UUID), writes it back
// to both places and answers it. Never fails; problems are logged. A file that exists but is
// not a usable identity file is moved aside (quarantined) before it is replaced. Processes
// that resolve at once on one data folder take turns (a lock file beside the identity file),
// so they all answer the one id that is kept.
std::string resolve_client_identity(platform::Keychain& keychain, const AppPaths& paths,
                                    std::string_view app_identifier = kAppIdentifier);

}  // namespace kz::app
