// Helpers shared by the keyring tests.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi-testing/test_suite.hpp"
#include "test-support/env.hpp"

namespace kz::e2e_vault::test {

// Slots sealed by tests use a small iteration count: through the iteration arguments, or
// through a keyring whose suite is kTestSuiteId, a suite registered only by the test
// configuration. Suite 1 keeps its production count in tests too.
using testing::kTestIterations;
using testing::kTestSuiteId;
inline constexpr uint32_t kProductionIterations = 600000;

inline void install_configs() {
  e2e_core::testing::install_app_config();
  install_multi_vault_config(testing::config_with_test_suite());
}

// Installs the configurations and gives each test its own temporary folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { install_configs(); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::filesystem::path keyring_path() const { return dir_ / "e2e" / "keyring.bin"; }

  // An empty keyring of the test suite saved at keyring_path().
  void create_test_keyring() { testing::save_empty_test_keyring(keyring_path()); }

  kz::testing::TempDir dir_;
};

}  // namespace kz::e2e_vault::test
