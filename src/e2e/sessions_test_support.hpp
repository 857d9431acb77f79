// Shared pieces of the vault session tests: configurations with a fast key-derivation suite,
// real keyrings in temporary folders, and the application's managed state around a dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state/active_session.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "app_state/vault_settings.hpp"
#include "ipc/invoke.hpp"
#include "e2e-core/app_values.hpp"
#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/session.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e-vault-multi-testing/test_suite.hpp"
#include "e2e/recovery_session.hpp"
#include "e2e/vault_commands.hpp"
#include "e2e_player/player_manager.hpp"
#include "platform/keychain.hpp"
#include "test-support/env.hpp"

namespace kz::e2e::test {

// Keyrings made by the tests name this suite: the production one with few iterations.
using e2e_vault::testing::kTestSuiteId;

inline void install_configs() {
  e2e_core::install_config(e2e_core::application_core_config());
  e2e_vault::install_multi_vault_config(e2e_vault::testing::config_with_test_suite());
}

inline e2e_core::SecretBytes key_of(uint8_t fill) {
  e2e_core::SecretBytes key(std::size_t{32});
  for (auto& b : key.mutable_span()) b = fill;
  return key;
}

// An empty keyring of the test suite at `path`.
inline void create_keyring(const std::filesystem::path& path) { e2e_vault::testing::save_empty_test_keyring(path); }

// Seals a vault into the lowest free slot of the keyring file; answers the slot.
inline std::size_t add_vault(const std::filesystem::path& path, const std::string& vault_id, uint8_t key_fill,
                             const std::string& password, uint64_t created_at_ms,
                             std::optional<std::string> label = std::nullopt) {
  std::size_t slot = 0;
  auto saved = e2e_vault::modify_keyring(path, e2e_vault::MissingKeyring::Fail, [&](e2e_vault::MultiVaultKeyring& k)
                                                                                   -> e2e_core::Result<bool> {
    auto suite = e2e_vault::kdf_suite_params(k.suite_id);
    if (!suite) return e2e_core::fail(suite.error());
    auto sealed = e2e_vault::promote_workspace(k, vault_id, key_of(key_fill).span(), key_of(0x55).span(), created_at_ms,
                                               label, password, *suite);
    if (!sealed) return e2e_core::fail(sealed.error());
    slot = *sealed;
    return true;
  });
  EXPECT_TRUE(saved) << (saved ? "" : saved.error());
  return slot;
}

// The application's managed state for the vault commands, in a temporary data folder.
class VaultStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    install_configs();
    paths_ = app::AppPaths::build(dir_ / "data", dir_ / "cache");
    std::filesystem::create_directories(paths_.e2e_dir);
    states_ = std::make_shared<app::StateRegistry>();
    states_->manage(paths_);
    states_->manage(sessions_);
    states_->manage(active_);
    states_->manage(ephemeral_);
    states_->manage(players_);
    states_->manage(recovery_);
    states_->manage(cleanup_);
    states_->manage(std::make_shared<app::FileNameConfigStore>());
    states_->manage(std::shared_ptr<platform::Keychain>(platform::make_file_keychain(dir_ / "keychain.json")));
    dispatcher_ = std::make_unique<commands::Dispatcher>(states_);
    register_vault_session_commands(*dispatcher_);
  }

  const std::filesystem::path& keyring() const { return paths_.keyring_file; }
  platform::Keychain& keychain() { return *states_->get<platform::Keychain>(); }

  // The answer of one call (waits for bodies that answer from another thread).
  commands::Answer call(const std::string& command, nlohmann::ordered_json args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({command, std::move(args), commands::Resolver([promise](commands::Answer a) {
                             promise->set_value(std::move(a));
                           })});
    EXPECT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready) << command;
    return future.get();
  }
  // The success value; fails the test on an error answer.
  nlohmann::ordered_json ok(const std::string& command, nlohmann::ordered_json args) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return nlohmann::ordered_json::parse(answer.json);
  }
  // The error text; fails the test on a success.
  std::string error(const std::string& command, nlohmann::ordered_json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.json;
    auto value = nlohmann::ordered_json::parse(answer.json);
    return value.is_string() ? value.get<std::string>() : answer.json;
  }
  static nlohmann::ordered_json request(nlohmann::ordered_json body) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["request"] = std::move(body);
    return out;
  }

  kz::testing::TempDir dir_;
  app::AppPaths paths_;
  std::shared_ptr<app::StateRegistry> states_;
  std::shared_ptr<e2e_core::SessionStore> sessions_ = std::make_shared<e2e_core::SessionStore>();
  std::shared_ptr<app::ActiveSessionSlot> active_ = std::make_shared<app::ActiveSessionSlot>();
  std::shared_ptr<e2e_vault::EphemeralStore> ephemeral_ = std::make_shared<e2e_vault::EphemeralStore>();
  std::shared_ptr<e2e_player::PlayerManager> players_ = std::make_shared<e2e_player::PlayerManager>();
  std::shared_ptr<RecoverySessionSlot> recovery_ = std::make_shared<RecoverySessionSlot>();
  std::shared_ptr<e2e_core::CleanupStore> cleanup_ = std::make_shared<e2e_core::CleanupStore>();
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// A keyring in a temporary folder, a file keychain, the session store and the active-session
// slot: what the escrow walk reads.
class VaultReachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_configs();
    create_keyring(keyring_);
  }
  // Opens a session of the vault and makes it the active one.
  void open(const std::string& vault_id, uint8_t key_fill) {
    auto session = sessions_.open_session(vault_id, 1, 1800, key_of(key_fill));
    ASSERT_TRUE(session);
    active_.set(session->id);
  }

  kz::testing::TempDir dir_;
  std::filesystem::path keyring_ = dir_ / "e2e" / "keyring.bin";
  std::unique_ptr<platform::Keychain> keychain_ = platform::make_file_keychain(dir_ / "keychain.json");
  e2e_core::SessionStore sessions_;
  app::ActiveSessionSlot active_;
};

}  // namespace kz::e2e::test
