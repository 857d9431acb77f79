// Throughput of whole-file encryption and decryption, side by side with OpenSSL's own
// single-core AES-256-GCM figure, and the latency of 64 KiB byte ranges at random offsets.
//
//   e2e_core_bench [size in MiB, default 1024] [folder, default /dev/shm]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/core.h>

#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/config.hpp"
#include "e2e-core/crypto.hpp"
#include "e2e-core/decrypt.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/media_reader.hpp"
#include "util-common/id.hpp"

namespace {

using namespace kz::e2e_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes a plain file of random bytes, seals it with `encrypt_file`, opens it again with
// `decrypt_file`, then reads 2000 ranges from the sealed file through one reader. Wall, CPU and
// kernel time are read before and after the two whole-file calls, because the process counters
// only ever grow. The sealed file has to outlive the range reads, so the folder is removed last.
// OpenSSL's figure is fetched after the measurements and only sets the percentages printed at the
// end.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// The kernel's share alone; `main` subtracts it from `cpu_seconds` to get the user-space rates.
double sys_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

// OpenSSL's single-core figure for 4 MiB blocks, in MB/s (1 MB = 1e6 bytes, as `openssl speed`).
double openssl_speed_mb_s() {
  FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 4194304 -seconds 3 2>/dev/null", "r");
  // 0 stands for "no figure", here and below; `main` then leaves out the comparison, which divides
  // by it.
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  // Last line: "AES-256-GCM  <kB/s figure>k"
  const auto pos = out.rfind("AES-256-GCM");
  if (pos == std::string::npos) return 0;
  const std::string line = out.substr(pos);
  // Finds the end of the figure, then walks back over digits and dots to its start: a row ending
  // in "5000000.00k" gives 5000000.00, returned as 5000 MB/s. The label itself holds digits, so
  // the search cannot come up empty.
  const auto k = line.find_last_of("0123456789.");
  std::size_t start = k;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.')) --start;
  return std::stod(line.substr(start, k - start + 1)) / 1000.0;  // thousands of bytes per second
}

}  // namespace

int main(int argc, char** argv) {
  testing::install_app_config();
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
  const fs::path dir = base / ("kz-e2e-bench-" + kz::util::new_uuid_simple());
  fs::create_directories(dir);
  const uint64_t size = mib * 1024 * 1024;

  {
    std::vector<uint8_t> block(4 * 1024 * 1024);
    std::mt19937_64 rng(1);
    // Filled once and written repeatedly; the fixed seed gives every run the same plaintext.
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    const int fd = ::open((dir / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The last write is cut to what is left: 6 MiB goes out as 4 MiB and then 2 MiB.
    for (uint64_t done = 0; done < size; done += block.size())
      if (::write(fd, block.data(), std::min<uint64_t>(block.size(), size - done)) < 0) return 1;
    ::close(fd);
  }
  const auto key = *random_key_32();

  double c0 = cpu_seconds(), s0 = sys_seconds();
  auto t0 = Clock::now();
  auto enc = encrypt_file("vault", key, {"s", (dir / "plain.bin").string(), (dir / "sealed.kze").string(), {}, {}});
  const double enc_s = seconds_since(t0);
  const double enc_cpu = cpu_seconds() - c0, enc_sys = sys_seconds() - s0;
  if (!enc) {
    fmt::print(stderr, "encrypt failed: {}\n", enc.error());
    return 1;
  }
  // Fresh starting points, or the decryption would be charged with the encryption's time as well.
  c0 = cpu_seconds();
  s0 = sys_seconds();
  t0 = Clock::now();
  auto dec = decrypt_file("vault", key, {"s", (dir / "sealed.kze").string(), (dir / "back.bin").string()});
  const double dec_s = seconds_since(t0);
  const double dec_cpu = cpu_seconds() - c0, dec_sys = sys_seconds() - s0;
  if (!dec) {
    fmt::print(stderr, "decrypt failed: {}\n", dec.error());
    return 1;
  }
  // Only the sealed file is needed from here on; on /dev/shm the decrypted copy would go on taking
  // up memory.
  fs::remove(dir / "back.bin");

  // Opened once, outside the timed part, so the latencies do not include opening the file.
  auto reader = open_encrypted_media("vault", key, dir / "sealed.kze");
  std::vector<double> latencies;
  std::mt19937_64 rng(7);
  Bytes out;
  for (int i = 0; i < 2000; ++i) {
    out.clear();
    // Leaves room for the full 64 KiB after the offset: for a 1 MiB file the offsets run from 0 to
    // 983,039.
    const uint64_t offset = rng() % (size - 65536);
    t0 = Clock::now();
    if (!decrypt_range_to_buffer(*reader, offset, 65536, out)) return 1;
    latencies.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(latencies.begin(), latencies.end());

  const double openssl = openssl_speed_mb_s();
  // Per CPU second (user + system), the measure `openssl speed` reports too, so a busy machine
  // compares like with like; wall-clock figures beside them.
  const double mb = static_cast<double>(size) / 1e6;
  // CPU time covers all threads of the process, so spreading work over several cores does not
  // raise this figure as it may the wall-clock one.
  const double enc_mb = mb / enc_cpu, dec_mb = mb / dec_cpu;
  fmt::print("file: {} MiB in {} (chunk {} bytes)\n", mib, base.string(), chunk_size_for(size));
  fmt::print("encrypt_file: {:.0f} MB per CPU second ({:.2f} s CPU of which {:.2f} s kernel, {:.2f} s wall, {:.0f} MB/s wall)\n",
             enc_mb, enc_cpu, enc_sys, enc_s, mb / enc_s);
  fmt::print("decrypt_file: {:.0f} MB per CPU second ({:.2f} s CPU of which {:.2f} s kernel, {:.2f} s wall, {:.0f} MB/s wall)\n",
             dec_mb, dec_cpu, dec_sys, dec_s, mb / dec_s);
  if (openssl > 0) {
    fmt::print("openssl speed -evp aes-256-gcm (4 MiB blocks, one core): {:.0f} MB/s -> encrypt {:.0f}%, decrypt {:.0f}%\n",
               openssl, 100 * enc_mb / openssl, 100 * dec_mb / openssl);
    // The user-space part alone (sealing, opening, buffers), without the kernel's page-cache work.
    fmt::print("user-space only: encrypt {:.0f} MB/s ({:.0f}%), decrypt {:.0f} MB/s ({:.0f}%)\n", mb / (enc_cpu - enc_sys),
               100 * mb / (enc_cpu - enc_sys) / openssl, mb / (dec_cpu - dec_sys), 100 * mb / (dec_cpu - dec_sys) / openssl);
  }
  // With 2000 sorted samples these are the entries at index 1000 and 1980.
  fmt::print("decrypt_range 64 KiB at random offsets: median {:.0f} us, p99 {:.0f} us\n", latencies[latencies.size() / 2],
             latencies[latencies.size() * 99 / 100]);
  fs::remove_all(dir);
  return 0;
}
