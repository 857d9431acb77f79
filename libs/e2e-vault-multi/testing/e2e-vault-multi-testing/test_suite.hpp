// Keyrings for tests: the production key-derivation suite with few iterations, registered under
// an id of its own so that suite 1 keeps its production count in tests too. A keyring made with
// this suite opens in milliseconds instead of seconds per slot.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"

namespace kz::e2e_vault::testing {

inline constexpr uint32_t kTestIterations = 1000;
inline constexpr uint32_t kTestSuiteId = 0x7E57;

// The application's keyring configuration with the test suite added.
inline MultiVaultConfig config_with_test_suite() {
  MultiVaultConfig config = default_multi_vault_config();
  config.kdf_suites.push_back(KdfSuite{kTestSuiteId, "PBKDF2-HMAC-SHA256", kTestIterations, 32});
  return config;
}

// An empty keyring of the test suite saved at `path`; vaults opened through it use that suite.
inline void save_empty_test_keyring(const std::filesystem::path& path) {
  auto keyring = new_keyring(kTestSuiteId);
  ASSERT_TRUE(keyring) << keyring.error();
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(save_keyring(*keyring, path));
}

}  // namespace kz::e2e_vault::testing
