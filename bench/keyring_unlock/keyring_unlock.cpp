// Unlock time of a full 16-slot keyring at the production cost (600000 PBKDF2 iterations),
// against one derivation measured by `openssl kdf` in the same run. Goal: an unlock takes at
// most ceil(16 / cores) x one derivation x 1.2, i.e. the 16 trials really run in parallel.
//
//   build/bench/bin/bench_keyring_unlock [repetitions]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "e2e-core/base64.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-vault-multi/config.hpp"
#include "e2e-vault-multi/keyring.hpp"
#include "e2e-vault-multi/slots.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of every thread of this process so far.
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User and system time added up. Across a parallel stretch this grows faster than the wall
  // clock, which is what main uses to show how many derivations ran at once.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest of `reps` runs of `openssl kdf` deriving one 32-byte PBKDF2-SHA256 key.
double openssl_derivation_seconds(uint32_t iterations, int reps) {
  // The time taken includes starting a shell and the openssl process, one reason to keep the
  // fastest run and not the mean.
  const std::string cmd = fmt::format(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:benchmark -kdfopt salt:0123456789abcdef "
      "-kdfopt iter:{} PBKDF2 >/dev/null",
      iterations);
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    const int status = std::system(cmd.c_str());
    const double t = seconds_since(start);
    if (status != 0) {
      std::fprintf(stderr, "openssl kdf failed (status %d)\n", status);
      // Status 2 means the measurement itself failed; main returns 1 for a missed goal.
      std::exit(2);
    }
    best = std::min(best, t);
  }
  return best;
}

// Has to run before main asks for the KDF parameters and creates the keyring.
void install() {
  kz::e2e_core::testing::install_app_config();
  kz::e2e_vault::install_multi_vault_config(kz::e2e_vault::default_multi_vault_config());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kz::e2e_vault;
  // atoi gives 0 for text that is not a number, which the lower bound turns into one repetition.
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  install();
  const uint32_t iterations = kdf_suite_params(1)->iterations;

  // A full keyring: 16 vaults, each under its own password, sealed in parallel.
  auto keyring = *new_keyring(1);
  {
    // Each thread seals into its own copy of the keyring, so no lock is needed.
    std::vector<MultiVaultKeyring> parts(16, keyring);
    std::vector<std::jthread> sealers;
    for (std::size_t i = 0; i < 16; ++i) {
      // i is captured by value, as the loop moves on while the thread runs; parts and iterations
      // outlive the threads.
      sealers.emplace_back([&, i] {
        VaultPayload p;
        p.vault_id = fmt::format("vault-{}", i);
        p.vault_key_base64 = kz::e2e_core::base64_encode(*kz::e2e_core::random_key_32());
        p.created_at_ms = i;
        p.recovery_secret_base64 = kz::e2e_core::base64_encode(*kz::e2e_core::random_key_32());
        if (!seal_vault_into_slot(parts[i], i, fmt::format("password {}", i), iterations, p)) std::abort();
      });
    }
    // Destroying a jthread joins it, so every slot is sealed before the copies are read below.
    sealers.clear();
    // Copy i has only its slot i filled. The slot and its identity are taken over together and
    // then claimed, which leaves one keyring with all 16 slots in use.
    for (std::size_t i = 0; i < 16; ++i) {
      keyring.slots[i] = parts[i].slots[i];
      keyring.slot_identities[i] = parts[i].slot_identities[i];
      claim_slot(keyring, i);
    }
  }

  const double one = openssl_derivation_seconds(iterations, reps);
  double in_process = 1e9;
  for (int i = 0; i < reps; ++i) {
    const auto start = Clock::now();
    (void)kz::e2e_core::derive_key_pbkdf2("benchmark", keyring.slots[0].salt, iterations);
    // Same iteration count as the openssl run but without a process start; this figure is only
    // printed and does not enter the goal.
    in_process = std::min(in_process, seconds_since(start));
  }
  double best_unlock = 1e9;
  double cpu_of_best = 0;
  for (int i = 0; i < reps; ++i) {
    const double cpu_start = process_cpu_seconds();
    const auto start = Clock::now();
    // This password was used for slot 13 alone, so exactly one match is expected.
    const auto matches = unlock_slots(keyring, "password 13", iterations);
    const double wall = seconds_since(start);
    if (wall < best_unlock) {
      best_unlock = wall;
      // Keeps the CPU time of the same run that gave the best wall time, as the ratio printed
      // below needs both from one run.
      cpu_of_best = process_cpu_seconds() - cpu_start;
    }
    if (matches.size() != 1 || matches[0].slot != 13) {
      std::fprintf(stderr, "unlock found the wrong slots\n");
      return 2;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown, and the goal divides by it.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  // With 8 cores the 16 trials take two rounds, so at 0.2 s per derivation the goal is 2 x 0.2 x
  // 1.2 = 0.48 s. From 16 cores on it stays at one round.
  const double goal = std::ceil(16.0 / cores) * one * 1.2;
  fmt::print("cores {}\none derivation (openssl kdf, {} iterations) {:.3f} s\n", cores, iterations, one);
  fmt::print("one derivation in this process {:.3f} s\n", in_process);
  // CPU seconds divided by wall seconds: 1.6 s of CPU within 0.2 s of wall time prints as 8.0
  // derivations at once.
  fmt::print("unlock of 16 claimed slots {:.3f} s (best of {}), {:.3f} s of CPU: {:.1f} derivations at once\n",
             best_unlock, reps, cpu_of_best, cpu_of_best / best_unlock);
  std::FILE* load = std::fopen("/proc/loadavg", "r");
  char line[128] = {};
  if (load != nullptr && std::fgets(line, sizeof line, load) != nullptr) fmt::print("load average {}", line);
  if (load != nullptr) std::fclose(load);
  fmt::print("goal ceil(16 / {}) x {:.3f} x 1.2 = {:.3f} s: {}\n", cores, one, goal,
             best_unlock <= goal ? "met" : "MISSED");
  // The exit status carries the verdict, so a script can use it without reading the text.
  return best_unlock <= goal ? 0 : 1;
}
