// Small secrets kept outside the application's files: one item per (service, account).
// On Linux the items live in the Secret Service (through libsecret) when the session bus
// offers one, otherwise in a file readable only by the user under the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz::platform {

struct KeychainEntry {
  std::string service;
  std::string account;

  bool operator==(const KeychainEntry&) const = default;
};

struct KeychainError {
  std::string message;
  // The store is locked, the user refused access or cancelled a prompt: a caller may treat
  // this differently from a broken store.
  bool interaction_failure = false;
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds the item or replaces the data of the existing one.
  virtual KeychainResult<void> store(const KeychainEntry& entry, std::span<const uint8_t> data) = 0;
  // The item's data, or none when there is no such item (not an error).
  virtual KeychainResult<std::optional<std::vector<uint8_t>>> load_bytes(const KeychainEntry& entry) = 0;
  // "secret-service", "file", "fake": for log lines.
  virtual std::string_view backend() const = 0;
};

// Stores `data` under `entry`.
KeychainResult<void> keychain_store(Keychain& keychain, const KeychainEntry& entry, std::string_view data);
// Loads the item as text: invalid UTF-8 replaced by U+FFFD, white space trimmed at both ends;
// none when there is no item; an empty item gives the empty text.
KeychainResult<std::optional<std::string>> keychain_load(Keychain& keychain, const KeychainEntry& entry);

// True when a session bus is reachable and a Secret Service provider owns (or can be
// started for) "org.freedesktop.secrets". Never starts a bus of its own.
bool secret_service_available();

// True when a Secret Service answers but storing or looking up an item now would make it ask
// the user: its default collection is locked, or there is none yet (a new keyring). Asks
// nothing itself; false when no Secret Service answers (the file store never asks).
bool secret_service_needs_unlock();

// The Secret Service store (items under the schema "com.quorvan.kelmozib.Item").
std::unique_ptr<Keychain> make_secret_service_keychain();
// The file store: one JSON file with mode 0600, written atomically through the write gate.
// A file that cannot be parsed is moved aside (quarantined) and counts as empty.
std::unique_ptr<Keychain> make_file_keychain(std::filesystem::path file);
// The file store's place under the application-data folder: "keychain.json".
std::filesystem::path keychain_file_path(const std::filesystem::path& data_dir);

// The Secret Service whenever it is available, else the file store under `data_dir`, chosen
// again for every call; logs the choice at opening. While the Secret Service answers, an item
// it lacks is looked up in the file store and moved into it, and a stored item leaves no older
// copy in the file. `backend()` names the store the next call would use.
std::shared_ptr<Keychain> open_platform_keychain(const std::filesystem::path& data_dir);

}  // namespace kz::platform
