/*
 * Holds the process-wide configuration behind an atomic pointer and derives the protocol
 * description from it. install_config publishes the pointer once, and core_config hands out a
 * reference that stays valid because the object is never freed.
 */
#include "e2e-core/config.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "observability/log.hpp"

namespace kz::e2e_core {
namespace {

std::once_flag g_install_once;
std::atomic<const CoreConfig*> g_config{nullptr};

}  // namespace

// Bytes 01 02 03 04 give 0x04030201. The casts come before the shifts so that the top byte is not
// shifted into an int's sign bit.
uint32_t CoreConfig::file_magic_word() const {
  return static_cast<uint32_t>(file_magic[0]) | static_cast<uint32_t>(file_magic[1]) << 8 |
         static_cast<uint32_t>(file_magic[2]) << 16 | static_cast<uint32_t>(file_magic[3]) << 24;
}

bool install_config(CoreConfig config) {
  bool installed = false;
  std::call_once(g_install_once, [&] {
    // Lives for the whole process: readers hold plain references to it.
    g_config.store(new CoreConfig(std::move(config)), std::memory_order_release);
    installed = true;
  });
  return installed;
}

const CoreConfig& core_config() {
  // Pairs with the release store: a reader that sees the pointer also sees the fully built
  // configuration.
  const CoreConfig* config = g_config.load(std::memory_order_acquire);
  if (config == nullptr) {
    static constexpr const char* kMessage = "e2e_core::install_config 必须在使用 e2e-core 前调用";
    KZ_ERROR("e2e_core::config", "{}", kMessage);
    std::fprintf(stderr, "%s\n", kMessage);
    std::abort();
  }
  return *config;
}

ProtocolDescriptor protocol_descriptor() {
  const CoreConfig& c = core_config();
  return ProtocolDescriptor{c.protocol_version, "kelmo-e2e-v1", "PBKDF2-SHA256", "AES-256-GCM", c.file_header_version,
                            c.keyring_version};
}

void to_json(nlohmann::ordered_json& j, const ProtocolDescriptor& d) {
  // Discards whatever j held; ordered_json then keeps the keys in the order they are inserted.
  j = nlohmann::ordered_json::object();
  j["version"] = d.version;
  j["name"] = d.name;
  j["kdf"] = d.kdf;
  j["cipher"] = d.cipher;
  j["file_header_version"] = d.file_header_version;
  j["keyring_version"] = d.keyring_version;
}

}  // namespace kz::e2e_core
