// Decrypting stream over the loopback server: whole-file throughput against OpenSSL's own
// single-core AES-256-GCM rate, and the time to the first byte of a seek.
//
//   build/bench/bin/e2e_player_stream_bench [--mib=1024] [--rounds=4] [--seeks=200] [--dir=/dev/shm]
//                                          [--no-openssl]
//
// Goals: the whole stream at 90% or more of the loopback ceiling (the same bytes sent from memory
// to curl, measured beside it in the same round: it bounds what any server can reach here), at
// least 60% of `openssl speed -evp aes-256-gcm` on one core; seeks with a median under 20 ms and a
// 99th percentile under 50 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app-support/runtime.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/media_reader.hpp"
#include "e2e-core/secret.hpp"
#include "e2e_player/player_tokens.hpp"
#include "e2e_player/stream_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kz;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// One CPU this process may run on (the first of its affinity set).
int own_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// CPU seconds this process (every thread, not its children) has used so far.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the children this process has waited for (curl and its shell).
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The last figure of OpenSSL's line for its largest block size, in bytes per second, on one CPU
// of this process's set; by CPU time, or by wall-clock time (`elapsed`) so that it bears the
// same load as the stream.
double openssl_single_core_rate(bool elapsed) {
  std::string out = run(fmt::format("taskset -c {} openssl speed {}-seconds 3 -bytes 262144 -evp aes-256-gcm 2>/dev/null",
                                    own_cpu(), elapsed ? "-elapsed " : ""));
  size_t line = out.rfind("AES-256-GCM");
  if (line == std::string::npos) line = out.rfind("aes-256-gcm");
  if (line == std::string::npos) return 0;
  std::string tail = out.substr(line);
  size_t k = tail.rfind('k');
  size_t start = tail.find_last_of(' ', k);
  if (k == std::string::npos || start == std::string::npos) return 0;
  return std::stod(tail.substr(start + 1, k - start - 1)) * 1000.0;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds from sending a ranged request to the first byte of its body; the rest is read off.
double seek_ttfb_ms(uint16_t port, const std::string& path, const std::string& token, uint64_t start, uint64_t length) {
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nRange: bytes={}-{}\r\n\r\n", path, token,
      start, start + length - 1);
  int fd = connect_to(port);
  if (fd < 0) return -1;
  const auto t0 = Clock::now();
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  char buf[65536];
  double ttfb = -1;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (ttfb < 0) {
      head.append(buf, static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos && head.size() > end + 4) {
        ttfb = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    }
  }
  ::close(fd);
  return ttfb;
}

// The ceiling of the path itself: the same number of bytes sent from memory (no file, no
// decryption) over a loopback socket to curl, one connection, in 4 MiB writes. Answers the rate
// in bytes per second, or 0.
double loopback_ceiling(uint64_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return 0;
  }
  std::thread sender([listener, bytes] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bytes);
    (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::vector<char> block(4 << 20, 'x');
    for (uint64_t sent = 0; sent < bytes;) {
      const ssize_t n = ::send(fd, block.data(), std::min<uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    ::close(fd);
  });
  const auto t0 = Clock::now();
  (void)run(fmt::format("curl -sS -o /dev/null http://127.0.0.1:{}/", ntohs(addr.sin_port)));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  ::close(listener);
  return secs > 0 ? static_cast<double>(bytes) / secs : 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  size_t seeks = 200;
  int rounds = 4;
  bool with_openssl = true;
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--mib=")) mib = std::stoull(a.substr(6));
    if (a.starts_with("--seeks=")) seeks = std::stoul(a.substr(8));
    if (a.starts_with("--dir=")) dir = a.substr(6);
    if (a.starts_with("--rounds=")) rounds = std::max(1, std::stoi(a.substr(9)));
    if (a == "--no-openssl") with_openssl = false;
  }
  e2e_core::testing::install_app_config();
  const fs::path work = dir / fmt::format("kz-stream-bench-{}", ::getpid());
  fs::create_directories(work);
  const fs::path plain = work / "video.mp4";
  const fs::path sealed = work / "video.mp4.kze";
  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    FILE* f = std::fopen(plain.c_str(), "wb");
    for (uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  e2e_core::SecretBytes key(32);
  for (auto& b : key.mutable_span()) b = 0x42;
  if (auto r = e2e_core::encrypt_file("vault-a", key.span(), {"s", plain.string(), sealed.string(), {}, {}}); !r) {
    std::fprintf(stderr, "encrypt: %s\n", r.error().c_str());
    return 1;
  }
  fs::remove(plain);
  auto reader = e2e_core::open_encrypted_media("vault-a", key.span(), sealed);
  if (!reader) {
    std::fprintf(stderr, "open: %s\n", reader.error().c_str());
    return 1;
  }
  auto source = std::make_shared<const e2e_core::EncryptedMediaReader>(std::move(*reader));
  auto tokens = *e2e_player::new_player_token_registry();
  const std::string stream_id = "bench-stream";
  const uint64_t far = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3'600'000);
  const std::string token = *tokens->issue(stream_id, "bench-session", far);
  app_support::Runtime runtime;
  auto server = e2e_player::PlayerStreamServer::start(
      runtime, [&](std::string_view id, std::string_view presented) {
        if (!tokens->verify(id, presented)) return e2e_player::StreamGrant{};
        return e2e_player::StreamGrant{e2e_player::StreamGrant::Kind::Source, source};
      });
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  const uint16_t port = (*server)->port();
  const std::string path = "/stream/" + stream_id;

  // The same decryption into a sink that drops the bytes: what the server adds is the difference.
  {
    struct NullSink final : e2e_core::ByteSink {
      e2e_core::Result<void> write(std::span<const uint8_t>) override { return {}; }
    } sink;
    const double c0 = process_cpu_seconds();
    const auto d0 = Clock::now();
    auto done = e2e_core::decrypt_range_to_player_stream(*source, 0, source->plaintext_size(), sink);
    const double dsecs = std::chrono::duration<double>(Clock::now() - d0).count();
    const double dcpu = process_cpu_seconds() - c0;
    std::printf("decrypt only: %.0f MB/s%s; CPU %.2f s = %.0f MB per CPU-second\n",
                static_cast<double>(mib) * 1024 * 1024 / dsecs / 1e6, done ? "" : " (failed)", dcpu,
                dcpu > 0 ? static_cast<double>(mib) * 1024 * 1024 / dcpu / 1e6 : 0.0);
  }

  // Rounds of the whole stream, each beside the ceiling measured right before or after it: the
  // load moves between runs, so a round's pair bears about the same load, and the order within a
  // pair alternates so that a load that rises or falls through the run favours neither. A round's
  // share is its stream over its own ceiling.
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  auto stream_once = [&](int round) {
    const double cpu0 = process_cpu_seconds();
    const double curl_cpu0 = children_cpu_seconds();
    const auto t0 = Clock::now();
    std::string curl = run(fmt::format("curl -sS -o /dev/null -w '%{{size_download}}' -H 'Authorization: Bearer {}' "
                                       "http://127.0.0.1:{}{}",
                                       token, port, path));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("round %d: whole stream %llu MiB in %.2f s = %.0f MB/s (curl read %s bytes); CPU: server %.2f s, curl "
                "%.2f s\n",
                round, static_cast<unsigned long long>(mib), secs, bytes / secs / 1e6, curl.c_str(),
                process_cpu_seconds() - cpu0, children_cpu_seconds() - curl_cpu0);
    return curl == std::to_string(static_cast<uint64_t>(bytes)) ? bytes / secs : 0.0;
  };
  auto ceiling_once = [&](int round) {
    const double cpu0 = process_cpu_seconds();
    const double curl_cpu0 = children_cpu_seconds();
    const double ceiling = loopback_ceiling(static_cast<uint64_t>(bytes));
    std::printf("round %d: loopback ceiling (same bytes from memory to curl, no file, no decryption) %.0f MB/s; CPU: "
                "sender %.2f s, curl %.2f s\n",
                round, ceiling / 1e6, process_cpu_seconds() - cpu0, children_cpu_seconds() - curl_cpu0);
    return ceiling;
  };
  double best_rate = 0;
  std::vector<double> shares;
  for (int round = 1; round <= rounds; ++round) {
    double stream = 0, ceiling = 0;
    if (round % 2 == 1) {
      stream = stream_once(round);
      ceiling = ceiling_once(round);
    } else {
      ceiling = ceiling_once(round);
      stream = stream_once(round);
    }
    if (stream <= 0 || ceiling <= 0) continue;
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    shares.push_back(100.0 * stream / ceiling);
    std::printf("round %d: stream %.0f MB/s beside its ceiling %.0f MB/s = %.0f%% (load %.1f)\n", round, stream / 1e6,
                ceiling / 1e6, shares.back(), load[0]);
    best_rate = std::max(best_rate, stream);
  }
  if (!shares.empty()) {
    std::vector<double> sorted = shares;
    std::sort(sorted.begin(), sorted.end());
    std::printf("stream beside its ceiling over %zu rounds: best %.0f%%, median %.0f%%, worst %.0f%% (goal 90%%)\n",
                sorted.size(), sorted.back(), sorted[sorted.size() / 2], sorted.front());
  }
  const double stream_rate = best_rate;
  const double openssl_rate = with_openssl ? openssl_single_core_rate(false) : 0;
  const double openssl_elapsed = with_openssl ? openssl_single_core_rate(true) : 0;
  if (openssl_rate > 0) {
    std::printf("openssl speed aes-256-gcm, one core by CPU time: %.0f MB/s; stream reaches %.0f%% (goal 60%%)\n",
                openssl_rate / 1e6, 100.0 * stream_rate / openssl_rate);
  }
  if (openssl_elapsed > 0) {
    std::printf("openssl speed aes-256-gcm, one core by wall clock (same load): %.0f MB/s; stream reaches %.0f%%\n",
                openssl_elapsed / 1e6, 100.0 * stream_rate / openssl_elapsed);
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  std::vector<double> ttfb;
  std::mt19937_64 rng(11);
  const uint64_t size = source->plaintext_size();
  const uint64_t answer = 8ull << 20;
  for (size_t i = 0; i < seeks; ++i) {
    const uint64_t start = rng() % (size - answer);
    double ms = seek_ttfb_ms(port, path, token, start, answer);
    if (ms >= 0) ttfb.push_back(ms);
  }
  std::sort(ttfb.begin(), ttfb.end());
  if (!ttfb.empty()) {
    std::printf("seek, time to first byte over %zu ranges of 8 MiB: median %.2f ms, p99 %.2f ms (goals 20 / 50)\n",
                ttfb.size(), ttfb[ttfb.size() / 2], ttfb[std::min(ttfb.size() - 1, ttfb.size() * 99 / 100)]);
  }
  (*server)->stop();
  fs::remove_all(work);
  return 0;
}
