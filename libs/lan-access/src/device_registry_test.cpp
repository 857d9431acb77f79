/*
 * Tests the registry file that keeps enrolled devices on disk: its exact text, the rules for
 * reading it, and what happens when it is absent, damaged or unreadable. The tests that touch the
 * disk work in a TempDir of their own and check both the result and the traces left behind,
 * meaning log records and files in the folder. Loading reports a failure as an empty list plus
 * warnings, while persisting returns an error text, so the two are checked in different ways.
 */
#include "lan-access/device_registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::lan_access {
namespace {

namespace fs = std::filesystem;
using fs_support::testing::read_file;
using fs_support::testing::write_plain_file;
using kz::testing::LogCapture;
using kz::testing::TempDir;
using ::testing::HasSubstr;

// Baseline device whose values are spelled out again in the JSON expected by
// PersistWritesTheFileFormatAndLoadsBack, so a change here has to be repeated there.
TrustedDevice phone() {
  TrustedDevice d;
  d.device_id = "6f1c2b9e-3d4a-4f5b-9c6d-7e8f9a0b1c2d";
  d.name = "Ana's phone";
  d.public_key_b64 = "BA==";
  d.status = DeviceStatus::Trusted;
  d.caps = {true, false, false, std::nullopt};
  d.enrolled_at_ms = 1700000000000;
  d.last_seen_ms = 1700000001000;
  return d;
}

// Matches on the prefix alone, so the tests do not depend on how the rest of the quarantine name
// is formed.
int quarantined(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("lan_devices.json.corrupt-")) ++n;
  }
  return n;
}

TEST(DeviceRegistry, MissingFileIsEmptyAndSilent) {
  TempDir dir;
  LogCapture logs;
  EXPECT_TRUE(load_device_registry(device_registry_path(dir.path())).empty());
  // Absence is not treated as damage: a warning here would appear whenever no device has been
  // stored yet.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(device_registry_path(dir.path()), dir / "lan_devices.json");
}

TEST(DeviceRegistry, PersistWritesTheFileFormatAndLoadsBack) {
  TempDir dir;
  const fs::path path = device_registry_path(dir.path());
  TrustedDevice limited = phone();
  limited.device_id = "second";
  limited.status = DeviceStatus::Revoked;
  // Vault ids are set here and unset in phone(), so one file covers both forms of the optional
  // field.
  limited.caps = {false, true, true, std::vector<std::string>{"v1", "v2"}};
  ASSERT_TRUE(persist_device_registry(path, {phone(), limited}));
  const std::string text = read_file(path);
  EXPECT_THAT(text, ::testing::StartsWith(
            "[\n  {\n    \"deviceId\": \"6f1c2b9e-3d4a-4f5b-9c6d-7e8f9a0b1c2d\",\n    \"name\": \"Ana's phone\",\n"
            "    \"publicKeyB64\": \"BA==\",\n"));
  // The brace right after canSync shows that unset vault ids are left out of the text, not written
  // as null.
  EXPECT_THAT(text, HasSubstr("\"caps\": {\n      \"canBrowse\": true,\n      \"canUnlock\": false,\n      "
                              "\"canSync\": false\n    },\n    \"enrolledAtMs\": 1700000000000,\n    \"lastSeenMs\": "
                              "1700000001000\n  },"));
  EXPECT_THAT(text, HasSubstr("\"allowedVaultIds\": [\n        \"v1\",\n        \"v2\"\n      ]"));
  EXPECT_NE(text.back(), '\n');
  // Vector equality also compares positions, so the devices must come back in the order they were
  // written.
  EXPECT_EQ(load_device_registry(path), (std::vector<TrustedDevice>{phone(), limited}));

  // Saving an empty list has to replace the two devices already in the file, not skip the write.
  ASSERT_TRUE(persist_device_registry(path, {}));
  EXPECT_EQ(read_file(path), "[]");
}

TEST(DeviceRegistry, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    // True when decoding must yield a value; one bad entry makes the whole text fail.
    bool ok;
  };
  const Case cases[] = {
      {"empty array", "[]", true},
      {"keys in any order, canSync and vault ids missing",
       R"([{"lastSeenMs":2,"caps":{"canUnlock":true,"canBrowse":false},"enrolledAtMs":1,"status":"pending",)"
       R"("publicKeyB64":"k","name":"n","deviceId":"d"}])",
       true},
      {"null lastSeenMs", R"([{"deviceId":"d","name":"n","publicKeyB64":"k","status":"trusted",)"
                          R"("caps":{"canBrowse":true,"canUnlock":false},"enrolledAtMs":1,"lastSeenMs":null}])",
       true},
      {"empty object", "{}", false},
      {"canBrowse missing", R"([{"deviceId":"d","name":"n","publicKeyB64":"k","status":"trusted",)"
                            R"("caps":{"canUnlock":false},"enrolledAtMs":1}])",
       false},
      {"unknown status", R"([{"deviceId":"d","name":"n","publicKeyB64":"k","status":"Trusted",)"
                         R"("caps":{"canBrowse":true,"canUnlock":false},"enrolledAtMs":1}])",
       false},
      {"negative time", R"([{"deviceId":"d","name":"n","publicKeyB64":"k","status":"trusted",)"
                        R"("caps":{"canBrowse":true,"canUnlock":false},"enrolledAtMs":-1}])",
       false},
      {"duplicated key", R"([{"deviceId":"d","deviceId":"e","name":"n","publicKeyB64":"k","status":"trusted",)"
                         R"("caps":{"canBrowse":true,"canUnlock":false},"enrolledAtMs":1}])",
       false},
      {"not JSON", "[{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_device_registry(c.text).has_value(), c.ok) << c.name;
  // Reuses the second row by index, so that row must keep its place when cases are added.
  auto lenient = decode_device_registry(cases[1].text);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->at(0).status, DeviceStatus::Pending);
  EXPECT_FALSE(lenient->at(0).caps.can_sync);
  // A missing list stays unset, which is a different state from an empty list of vault ids.
  EXPECT_FALSE(lenient->at(0).caps.allowed_vault_ids);
  EXPECT_EQ(lenient->at(0).last_seen_ms, 2u);
}

TEST(DeviceRegistry, CorruptFileIsQuarantinedAndLogged) {
  // Three depths of damage: a wrong top-level type, a wrong field type inside an entry, and text
  // that is not JSON. They must end in the same warning and the same quarantine.
  for (const char* text : {"{}", "[{\"deviceId\":1}]", "garbage"}) {
    // A new folder for each text, because the quarantine counts below expect exactly one file.
    TempDir dir;
    const fs::path path = device_registry_path(dir.path());
    write_plain_file(path, text);
    LogCapture logs;
    EXPECT_TRUE(load_device_registry(path).empty()) << text;
    EXPECT_EQ(logs.find(obs::Level::Warn, "[lan_access] failed to load device registry: parse device registry: ").size(),
              1u)
        << text;
    EXPECT_EQ(logs.find(obs::Level::Warn, "[lan_access] corrupt device registry moved to ").size(), 1u);
    // The damaged file is moved, not copied, so the original path is free for the next save.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(quarantined(dir.path()), 1);
    // A later save starts a new file; the damaged one stays aside.
    ASSERT_TRUE(persist_device_registry(path, {phone()}));
    EXPECT_EQ(quarantined(dir.path()), 1);
  }
}

TEST(DeviceRegistry, UnreadableFileIsKept) {
  TempDir dir;
  const fs::path path = device_registry_path(dir.path());
  // Reading a folder fails for a reason other than absence. The content is unknown rather than
  // corrupt, so nothing may be moved aside.
  fs::create_directory(path);  // a folder where the file should be
  LogCapture logs;
  EXPECT_TRUE(load_device_registry(path).empty());
  EXPECT_EQ(logs.find(obs::Level::Warn, "[lan_access] failed to load device registry: read device registry: ").size(), 1u);
  EXPECT_TRUE(fs::is_directory(path));
  auto saved = persist_device_registry(path, {});
  ASSERT_FALSE(saved);
  // The prefix names the stage that failed: the devices could be serialized, but the result could
  // not take the place of the folder.
  EXPECT_THAT(saved.error(), ::testing::StartsWith("commit device registry: "));
}

TEST(DeviceRegistry, InvalidUtf8NameIsASerializeError) {
  TempDir dir;
  TrustedDevice bad = phone();
  // The byte 0xff cannot occur in UTF-8, so the JSON library refuses to write this name.
  bad.name = "\xff";
  auto saved = persist_device_registry(device_registry_path(dir.path()), {bad});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), ::testing::StartsWith("serialize device registry: "));
  // Serializing fails before the target is created, so no partial file is left.
  EXPECT_FALSE(fs::exists(device_registry_path(dir.path())));
}

}  // namespace
}  // namespace kz::lan_access
