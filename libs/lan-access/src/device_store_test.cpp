/*
 * Tests the device store through its public calls and compares three views of the same data: the
 * returned value, the store's memory and the registry file. Several tests delete the file before a
 * call, so that its presence afterwards shows whether the call wrote. Times are passed in as
 * offsets from kT0 instead of being read from a clock, which makes the save intervals exact.
 */
#include "lan-access/device_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"

namespace kz::lan_access {
namespace {

namespace fs = std::filesystem;
using kz::testing::TempDir;

// Some expected JSON texts contain this number, or this number plus one, written out in digits.
constexpr uint64_t kT0 = 1'700'000'000'000;

// Reads through the real loader, so comparisons are made on decoded devices rather than on text.
std::vector<TrustedDevice> on_disk(const fs::path& path) {
  return load_device_registry(path);
}

// Puts both sides in id order before comparing, so the checks do not depend on the order of the
// file or the snapshot. The argument is a copy, so the caller's list is untouched.
std::vector<TrustedDevice> sorted(std::vector<TrustedDevice> v) {
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.device_id < b.device_id; });
  return v;
}

TEST(DeviceStore, EnrollCreatesReturnsAndReTrusts) {
  TempDir dir;
  DeviceStore store(dir / "lan_devices.json", {});
  auto first = store.enroll("Ana", "KEY-A", kT0);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, DeviceStatus::Trusted);
  EXPECT_EQ(first->caps, DeviceCapabilities{});
  EXPECT_EQ(first->enrolled_at_ms, kT0);
  EXPECT_EQ(first->last_seen_ms, kT0);
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(first->device_id.size(), 36u);
  EXPECT_EQ(on_disk(dir / "lan_devices.json"), std::vector<TrustedDevice>{*first});

  // The same key again: the same device, name unchanged, nothing written.
  fs::remove(dir / "lan_devices.json");
  auto again = store.enroll("Other name", "KEY-A", kT0 + 5);
  ASSERT_TRUE(again.has_value());
  // Equality covers the last-seen time too: it is still kT0, so enrolling again did not take kT0 +
  // 5.
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(fs::exists(dir / "lan_devices.json"));

  // Revoked, widened rights, then paired again: trusted with a new device's rights.
  DeviceCapabilities wide{true, true, true, std::vector<std::string>{"v1"}};
  // Widened before the revoke, so the check for default rights further down proves a reset and not
  // merely untouched defaults.
  ASSERT_TRUE(store.set_caps(first->device_id, wide).value());
  ASSERT_TRUE(store.revoke(first->device_id).value());
  EXPECT_FALSE(store.find_trusted(first->device_id).has_value());
  auto back = store.enroll("x", "KEY-A", kT0 + 10);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->device_id, first->device_id);
  EXPECT_EQ(back->name, "Ana");
  // The enrollment time stays that of the first pairing, while the last-seen time below moves to
  // the new one.
  EXPECT_EQ(back->enrolled_at_ms, kT0);
  EXPECT_EQ(back->last_seen_ms, kT0 + 10);
  EXPECT_EQ(back->caps, DeviceCapabilities{});
  EXPECT_EQ(sorted(on_disk(dir / "lan_devices.json")), sorted(store.snapshot()));
}

TEST(DeviceStore, DeviceOperationsTable) {
  TempDir dir;
  // The last two values are the enrollment and last-seen times. The three devices differ by 1 ms
  // each, which fixes their order in list().
  TrustedDevice pending{"p", "Pending", "K1", DeviceStatus::Pending, {}, kT0, kT0};
  TrustedDevice trusted{"t", "Trusted", "K2", DeviceStatus::Trusted, {}, kT0 + 1, kT0 + 1};
  TrustedDevice revoked{"r", "Revoked", "K3", DeviceStatus::Revoked, {}, kT0 + 2, kT0 + 2};
  const fs::path file = dir / "lan_devices.json";
  DeviceStore store(file, {pending, trusted, revoked});

  struct Case {
    const char* what;
    // Wrapped in a function so the call runs inside the loop, after the file has been removed.
    std::function<std::expected<bool, std::string>()> op;
    bool result;
    bool writes;
  };
  // The rows share one store and run in order, so an earlier row changes what later rows and the
  // final checks see. "p" is approved and then renamed; "t" is revoked after its approve row.
  const std::vector<Case> cases = {
      {"approve unknown", [&] { return store.approve("nope"); }, false, false},
      {"approve trusted", [&] { return store.approve("t"); }, false, false},
      {"approve revoked never re-trusts", [&] { return store.approve("r"); }, false, false},
      {"approve pending", [&] { return store.approve("p"); }, true, true},
      {"revoke revoked", [&] { return store.revoke("r"); }, false, false},
      {"revoke trusted", [&] { return store.revoke("t"); }, true, true},
      {"rename unknown", [&] { return store.rename("nope", "x"); }, false, false},
      {"rename to empty is kept", [&] { return store.rename("p", ""); }, true, true},
      {"caps unknown", [&] { return store.set_caps("nope", {}); }, false, false},
      {"caps drop a vault restriction", [&] { return store.set_caps("r", {true, true, false, std::nullopt}); }, true, true},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    auto r = c.op();
    // An operation that changes nothing is still a success holding false; an error is kept for
    // failed writes.
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.result) << c.what;
    EXPECT_EQ(fs::exists(file), c.writes) << c.what;
    if (c.writes) EXPECT_EQ(sorted(on_disk(file)), sorted(store.snapshot())) << c.what;
  }
  EXPECT_EQ(store.find("p")->status, DeviceStatus::Trusted);
  EXPECT_EQ(store.find("p")->name, "");
  EXPECT_EQ(store.find("t")->status, DeviceStatus::Revoked);
  EXPECT_FALSE(store.find("r")->caps.allowed_vault_ids.has_value());

  // Newest enrollment first.
  auto list = store.list();
  // Enrollment offsets are 2, 1 and 0 for "r", "t" and "p", so the newest comes first although it
  // was passed in last.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].device_id, "r");
  EXPECT_EQ(list[1].device_id, "t");
  EXPECT_EQ(list[2].device_id, "p");
  // The text has no public key, and the status is the one left by the revoke row, not the one the
  // device started with.
  EXPECT_EQ(device_summary_to_json(list[1]).dump(),
            R"({"deviceId":"t","name":"Trusted","status":"revoked","caps":{"canBrowse":true,"canUnlock":false,"canSync":false},"enrolledAtMs":1700000000001,"lastSeenMs":1700000000001})");
}

// A device the registry holds without a last-seen time (the registry file may leave it out, as
// for a pending device that never called) is summarised with null, not with its pairing time.
TEST(DeviceStore, ADeviceNeverSeenIsListedWithoutALastSeenTime) {
  TempDir dir;
  // Enrolled 5 ms after the other device, which puts it at index 0 of the list.
  TrustedDevice fresh{"f", "Fresh", "K1", DeviceStatus::Trusted, {}, kT0, std::nullopt};
  TrustedDevice seen{"s", "Seen", "K2", DeviceStatus::Trusted, {}, kT0 - 5, kT0 + 7};
  DeviceStore store(dir / "lan_devices.json", {fresh, seen});
  auto list = store.list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "f");
  EXPECT_EQ(list[0].last_seen_ms, std::nullopt);
  EXPECT_EQ(list[1].last_seen_ms, kT0 + 7);
  EXPECT_EQ(device_summary_to_json(list[0]).dump(),
            R"({"deviceId":"f","name":"Fresh","status":"trusted","caps":{"canBrowse":true,"canUnlock":false,"canSync":false},"enrolledAtMs":1700000000000,"lastSeenMs":null})");
  EXPECT_EQ(device_summary_to_json(device_summary_of(seen))["lastSeenMs"], kT0 + 7);
}

// Every authenticated request saves the last-seen time; requests within one second of the last
// save share one write, and whatever is left is written at stop.
TEST(DeviceStore, LastSeenIsSavedByEveryRequestCoalescedWithinASecond) {
  TempDir dir;
  const fs::path file = dir / "lan_devices.json";
  // The store starts with kT0 as the stored time and writes nothing itself, so the file first
  // appears with a due touch.
  DeviceStore store(file, {{"d", "D", "K", DeviceStatus::Trusted, {}, kT0, kT0}});
  store.touch("d", kT0 + 30'000);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(on_disk(file)[0].last_seen_ms, kT0 + 30'000);
  // Only 400 ms after the saved time, so memory moves on and the file keeps 30'000.
  store.touch("d", kT0 + 30'400);
  EXPECT_EQ(store.find("d")->last_seen_ms, kT0 + 30'400);  // memory always current
  EXPECT_EQ(on_disk(file)[0].last_seen_ms, kT0 + 30'000);
  // Exactly 1000 ms after the last saved time, although just 600 ms after the last touch. The
  // interval runs from the save, and its end is included.
  store.touch("d", kT0 + 31'000);
  EXPECT_EQ(on_disk(file)[0].last_seen_ms, kT0 + 31'000);
  // 200 ms past the last save, so this time reaches the file only through flush().
  store.touch("d", kT0 + 31'200);
  store.flush();  // at stop and at exit
  EXPECT_EQ(on_disk(file)[0].last_seen_ms, kT0 + 31'200);
  // A clock set back saves at once.
  store.touch("d", kT0 + 5'000);
  // 5'000 is below the stored 31'200, which makes the save due whatever the distance.
  EXPECT_EQ(on_disk(file)[0].last_seen_ms, kT0 + 5'000);
}

TEST(DeviceStore, ConcurrentEditsLeaveTheFileEqualToMemory) {
  TempDir dir;
  const fs::path file = dir / "lan_devices.json";
  DeviceStore store(file, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto d = store.enroll("n", "KEY-" + std::to_string(t) + "-" + std::to_string(i), kT0 + i);
        if (!d) continue;
        (void)store.rename(d->device_id, "renamed-" + std::to_string(i));
        // Mixes in a third kind of edit for i = 0, 3, up to 24, which is 9 of the 25 devices of a
        // thread.
        if (i % 3 == 0) (void)store.revoke(d->device_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 25 distinct keys each; a lost insert would show as a smaller count.
  EXPECT_EQ(store.snapshot().size(), 100u);
  // After the joins no save is running, so the file must hold the final state. An older copy
  // written over a newer one would fail here.
  EXPECT_EQ(sorted(on_disk(file)), sorted(store.snapshot()));
}

TEST(DeviceStore, CapabilitiesFromJson) {
  auto parsed = capabilities_from_json(nlohmann::json::parse(R"({"canBrowse":false,"canUnlock":true})"));
  ASSERT_TRUE(parsed.has_value());
  // The missing canSync reads as false and the missing vault ids as unset.
  EXPECT_EQ(*parsed, (DeviceCapabilities{false, true, false, std::nullopt}));
  auto with_ids = capabilities_from_json(nlohmann::json::parse(R"({"canBrowse":true,"canUnlock":true,"canSync":true,"allowedVaultIds":["a"]})"));
  ASSERT_TRUE(with_ids.has_value());
  EXPECT_EQ(with_ids->allowed_vault_ids, std::optional<std::vector<std::string>>({"a"}));
  // canUnlock has no default, so leaving it out is refused.
  EXPECT_FALSE(capabilities_from_json(nlohmann::json::parse(R"({"canBrowse":true})")).has_value());
}

}  // namespace
}  // namespace kz::lan_access
