/*
 * Holds the one process-wide set of sizes and key-derivation settings for the keyring code.
 * install_multi_vault_config publishes it through an atomic pointer and has to run before
 * multi_vault_config, which aborts the process when nothing is installed.
 */
#include "e2e-vault-multi/config.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "observability/log.hpp"

namespace kz::e2e_vault {
namespace {

std::once_flag g_install_once;
std::atomic<const MultiVaultConfig*> g_config{nullptr};

}  // namespace

MultiVaultConfig default_multi_vault_config() {
  MultiVaultConfig c;
  c.slot_count = 16;
  c.slot_plaintext_len = 512;
  c.length_prefix_len = 4;
  c.header_len = 64;
  c.legacy_header_len = 16;
  c.tag_len = 16;
  c.salt_len = 32;
  c.nonce_len = 12;
  c.slot_identity_len = 16;
  c.slot_ciphertext_len = 528;
  c.slot_len = 572;
  c.escrow_public_key_len = 32;
  c.escrow_cell_len = 572;
  // The sizes above add up to this: header 64, identities 16 * 16 = 256, slots 16 * 572 = 9152,
  // escrow public keys 16 * 32 = 512 and cells 16 * 16 * 572 = 146432.
  c.file_len_v5 = 156416;
  c.magic = {'K', 'Z', 'K', 'R'};
  c.current_version = 5;
  c.kdf_suites = {KdfSuite{1, "PBKDF2-HMAC-SHA256", 600000, 32}};
  return c;
}

bool install_multi_vault_config(MultiVaultConfig config) {
  bool installed = false;
  // Only the first install stores its config; a later one drops its argument and returns false.
  std::call_once(g_install_once, [&] {
    // Lives for the whole process: readers keep plain references to it.
    g_config.store(new MultiVaultConfig(std::move(config)), std::memory_order_release);
    installed = true;
  });
  return installed;
}

const MultiVaultConfig& multi_vault_config() {
  const MultiVaultConfig* config = g_config.load(std::memory_order_acquire);
  if (config == nullptr) {
    static constexpr const char* kMessage =
        "e2e_vault::install_multi_vault_config must be called before any keyring operation";
    KZ_ERROR("e2e_vault_multi::config", "{}", kMessage);
    std::fprintf(stderr, "%s\n", kMessage);
    std::abort();
  }
  return *config;
}

}  // namespace kz::e2e_vault
