// Reliability of keyring.bin under crashes and concurrent writers: a writer killed at any
// moment leaves a whole keyring (old or new), and writers in several threads or processes never
// lose each other's change.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/slots.hpp"
#include "test_support.hpp"

namespace kz::e2e_vault {
namespace {

using test::TempDirTest;

class KeyringCrashTest : public TempDirTest {};

// Claims slot i and stamps its salt with i + 1, in one locked change.
Result<bool> claim_and_stamp(const std::filesystem::path& path, std::size_t i) {
  return modify_keyring(path, MissingKeyring::Create, [i](MultiVaultKeyring& k) -> Result<bool> {
    k.slots[i].salt.assign(32, static_cast<uint8_t>(i + 1));
    claim_slot(k, i);
    return true;
  });
}

// The writer's side of a pipe: one byte as each save starts ('S') and as it ends ('D').
void report(int fd, char what) {
  while (::write(fd, &what, 1) != 1) {
    if (errno != EINTR) ::_exit(3);
  }
}

// The next byte the writer reported; nothing when it ended or stayed silent until the deadline.
std::optional<char> next_report(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n == 0 || errno != EINTR) return std::nullopt;
  }
}

TEST_F(KeyringCrashTest, WriterKilledAtAnyMomentLeavesAWholeKeyring) {
  const auto path = keyring_path();
  ASSERT_TRUE(open_or_create_keyring(path));
  std::mt19937 rng(std::random_device{}());
  uint32_t last_generation = 0;
  for (int round = 0; round < 25; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites the keyring until it is killed, saying when each save starts and ends.
      ::close(pipe_fds[0]);
      for (;;) {
        auto r = modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
          ++k.recovery_generation;
          k.slots[k.recovery_generation % 16].ciphertext[0] ^= 0xFF;
          report(pipe_fds[1], 'S');  // the change is made: what follows is the save
          return true;
        });
        if (!r) ::_exit(2);
        report(pipe_fds[1], 'D');
      }
    }
    ::close(pipe_fds[1]);
    // One whole save sizes the window on this machine, as loaded as it is now; the kill then
    // lands at a random point of the next save (or just after it, when that one is quicker).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string said;  // everything the writer reported, in order
    auto hear = [&] {
      const auto c = next_report(pipe_fds[0], deadline);
      if (c) said += *c;
      return c;
    };
    const bool started = hear() == 'S';
    const auto save_start = std::chrono::steady_clock::now();
    const bool saved_once = started && hear() == 'D';
    const auto save_time = std::chrono::steady_clock::now() - save_start;
    if (saved_once && hear() == 'S') {
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(save_time).count();
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(span, 1))(rng)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (hear()) {
    }
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    ASSERT_TRUE(said.starts_with("SDS")) << "the writer reported '" << said << "', round " << round;

    ASSERT_EQ(std::filesystem::file_size(path), 156416u) << "round " << round;
    auto k = read_keyring_file(path);
    ASSERT_TRUE(k) << k.error();
    // Every save reported done is on disk; the one cut short left the old keyring or the new one.
    const auto done = static_cast<uint32_t>(std::ranges::count(said, 'D'));
    const auto begun = static_cast<uint32_t>(std::ranges::count(said, 'S'));
    EXPECT_GE(k->recovery_generation, last_generation + done) << "a completed save is missing, round " << round;
    EXPECT_LE(k->recovery_generation, last_generation + begun) << "round " << round;
    last_generation = k->recovery_generation;
  }
}

TEST_F(KeyringCrashTest, UpgradeKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  const auto path = keyring_path();
  auto original = new_keyring(1);
  ASSERT_TRUE(original);
  original->claimed_bitmap = 0x0011;
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 15; ++round) {
    // A version-3 file: the published layout up to the slot identities.
    auto v5 = encode_keyring(*original);
    ASSERT_TRUE(v5);
    Bytes v3(16 + 9152 + 256);
    std::copy_n(v5->begin(), 16, v3.begin());
    v3[4] = 3;
    std::copy_n(v5->begin() + 64, 9152 + 256, v3.begin() + 16);
    ASSERT_TRUE(save_keyring(*original, path));  // folder exists
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(v3.data()), static_cast<std::streamsize>(v3.size()));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = upgrade_keyring_file(path);
      ::_exit(r ? 0 : 2);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0);

    auto k = read_keyring_file(path);
    ASSERT_TRUE(k) << k.error();
    const auto size = std::filesystem::file_size(path);
    EXPECT_TRUE(size == v3.size() || size == 156416u) << size;
    EXPECT_EQ(k->claimed_bitmap, 0x0011);
    EXPECT_EQ(k->slots, original->slots);
    EXPECT_EQ(k->slot_identities, original->slot_identities);
  }
}

TEST_F(KeyringCrashTest, ThreadsNeverLoseASlot) {
  const auto path = keyring_path();
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (std::size_t t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (std::size_t i = t; i < 16; i += 4) {
        if (!claim_and_stamp(path, i)) ++failures;
      }
    });
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  auto k = read_keyring_file(path);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->claimed_bitmap, 0xFFFF);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(k->slots[i].salt, Bytes(32, static_cast<uint8_t>(i + 1)));
}

TEST_F(KeyringCrashTest, TwoProcessesNeverLoseAChange) {
  const auto path = keyring_path();
  ASSERT_TRUE(modify_keyring(path, MissingKeyring::Create, [](MultiVaultKeyring& k) -> Result<bool> {
    k.slots[0].salt.assign(32, 0);
    k.slots[1].salt.assign(32, 0);
    return true;
  }));
  constexpr uint32_t kRounds = 60;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (std::size_t p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // both start together
      int failed = 0;
      for (uint32_t round = 0; round < kRounds; ++round) {
        // Each process counts its own changes in its own slot and claims one more slot on the
        // way; a lost change shows as a short count or a missing bit.
        auto r = modify_keyring(path, MissingKeyring::Fail, [&](MultiVaultKeyring& k) -> Result<bool> {
          auto& salt = k.slots[p].salt;
          const uint32_t n = salt[0] | salt[1] << 8;
          salt[0] = static_cast<uint8_t>(n + 1);
          salt[1] = static_cast<uint8_t>((n + 1) >> 8);
          claim_slot(k, p + 2 * (round % 8));
          return true;
        });
        failed += r ? 0 : 1;
      }
      ::_exit(failed == 0 ? 0 : 3);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases both writers
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto k = read_keyring_file(path);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->claimed_bitmap, 0xFFFF);
  for (std::size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(k->slots[p].salt[0] | k->slots[p].salt[1] << 8, static_cast<int>(kRounds)) << "process " << p;
  }
}

}  // namespace
}  // namespace kz::e2e_vault
