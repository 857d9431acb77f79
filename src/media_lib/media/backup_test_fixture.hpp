// The media fixture with items whose files hold real bytes and whose content rows carry the
// real SHA-256 of those bytes, as the backup, claim, export and duplicate workflows need them.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <optional>
#include <vector>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/session.hpp"
#include "fs-support-testing/mount_namespace.hpp"
#include "fs-support/file_info.hpp"
#include "fs-support/volume.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "media_lib/sync/revision.hpp"

namespace kz::media_lib::test {

class BackupFixture : public MediaLibraryFixture {
 protected:
  void SetUp() override {
    e2e_core::testing::install_app_config();  // once per process; later calls change nothing
    MediaLibraryFixture::SetUp();
  }

  // An item in the fixture folder `folder` whose file holds `bytes`; its content row carries
  // the bytes' hash. An item of the same bytes shares the first one's content row.
  int64_t add_file_item(const std::string& name, const std::string& bytes, ItemSpec spec = {}) {
    spec.name = name;
    if (spec.folder.empty()) spec.folder = "A";
    const int64_t id = add_item(spec);
    const std::filesystem::path file = folder_path(spec.folder) / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const std::string hash = fs_support::sha256_file(file).value_or("");
    const std::string master = master_of(id);
    const std::string size = std::to_string(bytes.size());
    const std::string own = "(SELECT content_id FROM asset_resources WHERE id = " + master + ")";
    const int64_t existing = scalar("SELECT COALESCE((SELECT id FROM contents WHERE hash = '" + hash +
                                    "' AND scope_tag = (SELECT scope_tag FROM assets WHERE id = " + std::to_string(id) +
                                    ")), 0)");
    if (existing > 0) {
      exec("UPDATE asset_resources SET content_id = " + std::to_string(existing) + " WHERE id = " + master);
    } else {
      exec("UPDATE contents SET hash = '" + hash + "', byte_size = " + size + " WHERE id = " + own);
    }
    exec("UPDATE locations SET byte_size = " + size + " WHERE resource_id = " + master);
    return id;
  }

  // Runs `body` in a child with a private mount namespace, its own connection pool on the
  // fixture's database and the removable root at <tmp>/media. Skips without root.
  void in_namespace(const std::function<void()>& body) {
    const std::filesystem::path media = dir_ / "media";
    std::filesystem::create_directories(media);
    std::filesystem::create_directories(dir_ / "home");
    const int rc = fs_support::testing::run_in_mount_namespace([&]() -> int {
      // The parent's pool threads do not exist here: keep its object, never touch it again.
      new std::shared_ptr<Database>(std::move(db_));
      test_hooks::reset_process_identity_and_clock();
      auto db = setup_database(DatabaseSetup{dir_ / "data.db", dir_ / "installation.json", true,
                                             std::string(kFixtureDatabaseKey)});
      if (!db) return 3;
      db_ = *db;
      fs_support::set_volume_roots({{media.string()}, (dir_ / "gvfs").string(), (dir_ / "home").string()});
      body();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == fs_support::testing::kNoMountNamespace) GTEST_SKIP() << "needs root and a private mount namespace";
    EXPECT_EQ(rc, 0);
  }

  // A session of the fixture's test vault "vault-1" in `sessions`.
  static e2e_core::VaultSession open_test_session(e2e_core::SessionStore& sessions) {
    std::vector<uint8_t> raw(32, 0x42);
    auto s = sessions.open_session("vault-1", 1, 3600, e2e_core::SecretBytes(std::span<const uint8_t>(raw)));
    EXPECT_TRUE(s);
    return *s;
  }

  // A vault item in folder "A" whose file `name` is a real encrypted file of the session's vault
  // (plaintext `bytes`, remembered as coming from `source_path`).
  int64_t add_sealed_item(const e2e_core::VaultSession& session, const std::string& name, const std::string& bytes,
                          const std::optional<std::string>& source_path = std::nullopt) {
    const std::filesystem::path plain = dir_ / "plain.tmp";
    std::ofstream(plain, std::ios::binary | std::ios::trunc) << bytes;
    const std::filesystem::path sealed = folder_path("A") / name;
    auto enc = e2e_core::encrypt_file(session.vault_id, session.vault_key.span(),
                                      {session.id, plain.string(), sealed.string(), std::nullopt, std::nullopt});
    EXPECT_TRUE(enc) << (enc ? "" : enc.error());
    std::filesystem::remove(plain);
    const int64_t item = add_item({.name = name, .vault = true, .create_file = false});
    exec("UPDATE locations SET storage_kind = 'vault', crypto_scheme = 'kzib-v1', crypto_location = 'in_place', "
         "plaintext_source_path = " + (source_path ? "'" + *source_path + "'" : std::string("NULL")) +
         " WHERE id = " + std::to_string(location_of(item)));
    return item;
  }

  std::string master_of(int64_t item) {
    return std::to_string(scalar("SELECT master_resource_id FROM assets WHERE id = " + std::to_string(item)));
  }
  int64_t location_of(int64_t item) {
    return scalar("SELECT min(id) FROM locations WHERE resource_id = " + master_of(item));
  }
  std::filesystem::path file_of(int64_t item, const std::string& folder = "A") {
    return folder_path(folder) / text("SELECT file_name FROM asset_resources WHERE id = " + master_of(item));
  }
};

}  // namespace kz::media_lib::test
