// A library in a real encrypted database file with two real vaults (keys from a keyring made
// by the vault library), and the toggle wired to them, for the vault-service tests.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "e2e-core/cleanup_queue.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/session.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/workspace.hpp"
#include "e2e-vault-multi-testing/test_suite.hpp"
#include "e2e/journal_capture.hpp"
#include "e2e/media_toggle.hpp"
#include "fs-support-testing/files.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "test-support/env.hpp"
#include "util-common/id.hpp"

namespace kz::e2e::test {

namespace fs = std::filesystem;

// Vault keys made once per test binary from a keyring on disk.
struct TestVault {
  std::string vault_id;
  e2e_core::SecretBytes key;
  uint32_t protocol = 0;
};

inline const TestVault& keyring_vault(int which) {
  static const auto vaults = [] {
    e2e_core::testing::install_app_config();
    e2e_vault::install_multi_vault_config(e2e_vault::testing::config_with_test_suite());
    static ::kz::testing::TempDir dir;
    e2e_vault::testing::save_empty_test_keyring(dir / "keyring.bin");
    std::vector<TestVault> out;
    for (const char* password : {"first vault pass", "second vault pass"}) {
      auto unlock = e2e_vault::open_and_persist_workspace(dir / "keyring.bin", password);
      EXPECT_TRUE(unlock) << (unlock ? "" : unlock.error());
      out.push_back({unlock->vault_id, unlock->vault_key, unlock->protocol_version});
    }
    return out;
  }();
  return vaults.at(which);
}

class ToggleFixture : public media_lib::test::MediaLibraryFixture {
 protected:
  void SetUp() override {
    MediaLibraryFixture::SetUp();
    journal().clear();  // media ids repeat from one test database to the next
    for (int i = 0; i < 2; ++i) {
      const auto& v = keyring_vault(i);
      auto s = sessions_.open_session(v.vault_id, v.protocol, 3600, v.key);
      ASSERT_TRUE(s) << s.error();
      (i == 0 ? session_ : other_) = *s;
    }
  }

  ToggleEnv env() { return ToggleEnv{paths_, *db_, sessions_, cleanup_, names_, nullptr}; }

  e2e_core::Result<ToggleMediaEncryptionResponse> toggle(int64_t id, bool encrypt, std::string location = "in_place",
                                                         std::string handling = "delete_source",
                                                         std::optional<std::string> session = std::nullopt) {
    return toggle_media_encryption(env(), {session.value_or(session_.id), id, encrypt, location, handling});
  }

  std::string id_sql(int64_t id) { return std::to_string(id); }
  int64_t master_location(int64_t item) {
    return scalar("SELECT l.id FROM locations l JOIN assets a ON l.resource_id = a.master_resource_id WHERE a.id = " +
                  id_sql(item) + " AND l.deleted_hlc IS NULL ORDER BY l.id LIMIT 1");
  }
  std::string loc_column(int64_t location, const std::string& column) {
    return text("SELECT COALESCE(CAST(" + column + " AS TEXT), '<null>') FROM locations WHERE id = " + id_sql(location));
  }
  // Upper-case hex of the scope tag of a row (`table` with id or asset_id `id`).
  std::string scope_hex(const std::string& table, const std::string& where) {
    return text("SELECT group_concat(DISTINCT hex(scope_tag)) FROM " + table + " WHERE " + where);
  }
  std::string vault_tag_hex(const e2e_core::VaultSession& s) {
    auto tag = e2e_core::scope_tag_for_key(s.vault_key.span());
    std::string out = util::hex_encode(tag);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static std::string public_hex() { return std::string(32, '0'); }
  // Every row of the medium (asset, resources, locations, tag links) carries this scope.
  void expect_scope(int64_t item, const std::string& hex) {
    const std::string a = id_sql(item);
    EXPECT_EQ(scope_hex("assets", "id = " + a), hex);
    EXPECT_EQ(scope_hex("asset_resources", "asset_id = " + a), hex);
    EXPECT_EQ(scope_hex("locations", "resource_id IN (SELECT id FROM asset_resources WHERE asset_id = " + a + ")"), hex);
    if (scalar("SELECT COUNT(*) FROM asset_tags WHERE asset_id = " + a) > 0) {
      EXPECT_EQ(scope_hex("asset_tags", "asset_id = " + a), hex);
    }
  }
  // The absolute path the catalogue gives the medium's own copy.
  std::string item_path(int64_t item) {
    auto got = media_lib::get_media_item(*db_, item);
    EXPECT_TRUE(got);
    return got ? got->path : std::string();
  }
  // The plaintext of a file: as it lies, or decrypted with the session's vault key.
  std::string plaintext_of(const fs::path& path, const e2e_core::VaultSession& s) {
    auto reader = e2e_core::open_encrypted_media(s, path);
    if (!reader) return fs_support::testing::read_file(path);
    auto bytes = e2e_core::decrypt_all_to_buffer(*reader);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<undecryptable>");
  }
  static std::string fixture_bytes(const std::string& name) { return std::string(100 + name.size(), 'x'); }

  // A content-store blob held by a managed location on the application's own endpoint.
  int64_t add_managed_item(const std::string& name) {
    const int64_t id = add_item({.name = name, .create_file = false});
    const fs::path blob = paths_.content_store_dir / "ab" / "cd" / (name + ".blob");
    fs::create_directories(blob.parent_path());
    std::ofstream(blob, std::ios::binary) << fixture_bytes(name);
    std::string key = blob.string();
    key.erase(0, 1);
    exec("UPDATE locations SET folder_id = NULL, blob_key = '" + key + "', storage_kind = 'managed' WHERE id = " +
         id_sql(master_location(id)));
    return id;
  }

  app::AppPaths paths_ = app::AppPaths::build(app_data_dir(), dir_ / "cache");
  app::FileNameConfig names_ = app::default_file_name_config();
  e2e_core::SessionStore sessions_;
  e2e_core::CleanupStore cleanup_;
  e2e_core::VaultSession session_;
  e2e_core::VaultSession other_;
};

}  // namespace kz::e2e::test
