/*
 * Lets callers store and load text through a byte-oriented Keychain, passing its errors on; only
 * loading alters the text, by repairing invalid UTF-8 and trimming it.
 */
#include "platform/keychain.hpp"

#include "util-common/text.hpp"

namespace kz::platform {

KeychainResult<void> keychain_store(Keychain& keychain, const KeychainEntry& entry, std::string_view data) {
  return keychain.store(entry, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

KeychainResult<std::optional<std::string>> keychain_load(Keychain& keychain, const KeychainEntry& entry) {
  auto bytes = keychain.load_bytes(entry);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing item gives an empty optional, while a stored empty item gives an empty string.
  if (!*bytes) return std::optional<std::string>();
  std::string text = util::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  return std::optional<std::string>(std::string(util::trim(text)));
}

}  // namespace kz::platform
