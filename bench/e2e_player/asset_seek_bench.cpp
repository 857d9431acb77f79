// Time to the first byte of a seek, through the asset scheme's handler and through the loopback
// stream server, on the same vault video in the same run.
//
//   build/bench/bin/e2e_player_asset_seek_bench [--mib=256] [--seeks=200]
//
// A seek asks for "bytes=<random offset>-": the scheme answers at most 8 MiB from there (decrypted
// whole before the answer goes back, so its first byte is the whole answer's time); the loopback
// server is asked for the same 8 MiB and timed to the first byte of its body.
// Goals: median under 20 ms, 99th percentile under 50 ms, for both.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_state/active_session.hpp"
#include "app_state/state_registry.hpp"
#include "e2e-core-testing/app_config.hpp"
#include "e2e-core/encrypt.hpp"
#include "e2e-core/session.hpp"
#include "e2e/asset_scheme.hpp"
#include "e2e_player/player_manager.hpp"
#include "e2e_player/player_open.hpp"
#include "e2e_player/stream_test_support.hpp"
#include "media_lib/media/media_test_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kz;

// Builds a vault holding one sealed file, opens it for streaming, and times the same list of
// random offsets first through the scheme handler and then through the loopback server.
// `Bench::run` does all of this in order: session and key, library item, encryption, stream grant,
// measurements, report. Both routes use the same session, database and runtime, and both are asked
// for answers of this size, so every offset must leave that many bytes before the end of the file.
constexpr uint64_t kAnswer = 8ull << 20;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Counts every thread of the process, so work done on the runtime's threads is included, and so is
// this client's own sending and receiving.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Milliseconds from sending the ranged request to the first byte of the body; the rest is read off.
double loopback_ttfb_ms(uint16_t port, const std::string& target, uint64_t start) {
  // A negative result means no time was measured; `run` leaves such seeks out of the figures.
  const int fd = e2e_player::testing::connect_loopback(port);
  if (fd < 0) return -1;
  // Both ends of an HTTP byte range are inclusive, hence the -1: start 0 asks for bytes 0 to
  // 8388607.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(start) +
                              "-" + std::to_string(start + kAnswer - 1) + "\r\n\r\n";
  // Started after connecting, so only the request and its answer are timed.
  const auto t0 = Clock::now();
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  std::vector<char> buf(1 << 16);
  double ttfb = -1;
  // Reads until the peer closes the connection or an error occurs, so one answer is finished
  // before the next seek starts.
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (ttfb < 0) {
      head.append(buf.data(), static_cast<size_t>(n));
      const size_t end = head.find("\r\n\r\n");
      // Strictly greater, because a buffer that ends with the blank line holds no body yet: with
      // 200 bytes of headers, the 201st byte stops the clock.
      if (end != std::string::npos && head.size() > end + 4) ttfb = ms_since(t0);
    }
  }
  ::close(fd);
  return ttfb;
}

struct Figures {
  size_t count = 0;
  double median = 0, p99 = 0;
};
// Sorts its own copy, so the caller's samples stay in seek order. For 200 samples it picks index
// 100 and index 198; an empty list gives all zeros.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.size(), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Borrows the test fixture for its library, database and runtime without the gtest runner, so
// `run` has to call `SetUp` and `TearDown` itself.
class Bench : public media_lib::test::MediaLibraryFixture {
 public:
  // gtest declares this pure virtual; without a body `Bench` could not be instantiated.
  void TestBody() override {}

  int run(uint64_t mib, size_t seeks) {
    SetUp();
    // Made where the window registers the scheme, before any vault is open.
    auto states = std::make_shared<app::StateRegistry>();
    states->manage(std::make_shared<e2e::AssetStreamLane>());
    e2e_core::testing::install_app_config();
    e2e_core::SecretBytes key(std::size_t{32});
    for (auto& b : key.mutable_span()) b = 0x42;
    auto tag = e2e_core::scope_tag_for_key(key.span());
    std::copy_n(tag.begin(), vault_tag_.size(), vault_tag_.begin());
    auto sessions = std::make_shared<e2e_core::SessionStore>();
    // The session gets its own `SecretBytes`, since `key` is still needed to encrypt the file
    // below.
    auto session = sessions->open_session("vault-a", 1, 3600, e2e_core::SecretBytes(key.span()));
    if (!session) return 1;

    const int64_t id = add_item({.name = "video.mp4", .vault = true});
    const fs::path plain = dir_ / "video-plain.mp4";
    {
      // One random MiB written `mib` times; the content is no real video, as the seeks only move
      // bytes.
      std::vector<char> block(1 << 20);
      std::mt19937_64 rng(7);
      for (auto& c : block) c = static_cast<char>(rng());
      FILE* f = std::fopen(plain.c_str(), "wb");
      for (uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
      std::fclose(f);
    }
    const fs::path file = folder_path("A") / "video.mp4";
    // The sealed file takes this same path, so whatever is there goes first.
    fs::remove(file);
    if (auto made = e2e_core::encrypt_file("vault-a", key.span(), {"s", plain.string(), file.string(), {}, {}}); !made) {
      std::fprintf(stderr, "encrypt: %s\n", made.error().c_str());
      return 1;
    }
    fs::remove(plain);
    // Records the encryption scheme on the item's location, to match the file just sealed there;
    // done before the stream is opened.
    exec("UPDATE locations SET crypto_scheme = 'kzib-v1' WHERE resource_id = (SELECT master_resource_id FROM assets "
         "WHERE id = " + std::to_string(id) + ")");

    auto slot = std::make_shared<app::ActiveSessionSlot>();
    slot->set(session->id);
    states->manage(db_);
    states->manage(sessions);
    states->manage(slot);
    auto players = std::make_shared<e2e_player::PlayerManager>();
    auto grant = e2e_player::open_window_stream(*players, runtime_, *sessions, *db_, session->id, id);
    if (!grant) {
      std::fprintf(stderr, "open_window_stream: %s\n", grant.error().c_str());
      return 1;
    }
    const std::string prefix = "http://127.0.0.1:";
    const size_t path_at = grant->url.find('/', prefix.size());
    const auto port = static_cast<uint16_t>(std::stoi(grant->url.substr(prefix.size(), path_at - prefix.size())));
    const std::string target = grant->url.substr(path_at);
    const uint64_t size = grant->total_bytes;

    std::mt19937_64 rng(11);
    std::vector<uint64_t> offsets(seeks);
    // Drawn once and used for both routes. The modulus keeps a full 8 MiB after every offset and
    // needs a file larger than that, which the minimum in `main` provides.
    for (auto& o : offsets) o = rng() % (size - kAnswer);

    // The scheme: a runtime task answers each request, as in the window.
    std::vector<double> scheme;
    const double scheme_cpu0 = process_cpu_seconds();
    const std::string path = "/stream/" + std::to_string(id);
    for (uint64_t start : offsets) {
      // The callback holds a reference to this local promise; waiting on the future below keeps it
      // alive until the answer has arrived.
      std::promise<e2e::AssetResponse> answered;
      auto future = answered.get_future();
      const auto t0 = Clock::now();
      e2e::spawn_asset_request(states, runtime_, {path, "bytes=" + std::to_string(start) + "-"},
                               [&answered](e2e::AssetResponse r) { answered.set_value(std::move(r)); });
      const e2e::AssetResponse r = future.get();
      const double ms = ms_since(t0);
      // A short or refused answer would look like a fast one, so anything but a full
      // partial-content reply ends the run.
      if (r.status != 206 || r.body.size() != kAnswer) {
        std::fprintf(stderr, "scheme answered %d with %zu bytes\n", r.status, r.body.size());
        return 1;
      }
      scheme.push_back(ms);
    }
    const double scheme_cpu = process_cpu_seconds() - scheme_cpu0;

    std::vector<double> loopback;
    const double loop_cpu0 = process_cpu_seconds();
    for (uint64_t start : offsets) {
      const double ms = loopback_ttfb_ms(port, target, start);
      // Failed seeks are dropped, not counted as zero; the report prints how many were answered.
      if (ms >= 0) loopback.push_back(ms);
    }
    const double loop_cpu = process_cpu_seconds() - loop_cpu0;

    // Which seeks were slowest (first-use costs show as low numbers).
    std::vector<size_t> order(scheme.size());
    // Sorts positions instead of times, so the report can name each slow seek by its place in the
    // run, counted from 1.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scheme[a] > scheme[b]; });
    std::string slowest;
    for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i) {
      slowest += " #" + std::to_string(order[i] + 1) + " " + std::to_string(static_cast<int>(scheme[order[i]])) + " ms";
    }
    const Figures s = figures(scheme), l = figures(loopback);
    std::printf("vault video %llu MiB, %zu seeks of 8 MiB at random offsets (goals: median < 20 ms, p99 < 50 ms)\n",
                static_cast<unsigned long long>(mib), seeks);
    std::printf("scheme handler, whole answer: median %.2f ms, p99 %.2f ms; CPU %.2f s (%.1f ms per seek)\n", s.median,
                s.p99, scheme_cpu, 1000.0 * scheme_cpu / static_cast<double>(seeks));
    std::printf("scheme handler, slowest seeks:%s\n", slowest.c_str());
    std::printf("loopback server, first byte:  median %.2f ms, p99 %.2f ms (%zu answered); server CPU %.2f s\n", l.median,
                l.p99, l.count, loop_cpu);
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    // The stream was opened on the fixture's runtime and database, so the players are let go
    // before those are torn down.
    players.reset();
    TearDown();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 256;
  size_t seeks = 200;
  for (int i = 1; i < argc; ++i) {
    // A value that is not a number parses as 0 and is raised to the minimum. 16 MiB leaves `run`
    // room to draw offsets for 8 MiB answers.
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::max<uint64_t>(16, std::strtoull(argv[i] + 6, nullptr, 10));
    // At least one seek, as the CPU time per seek is divided by this count.
    if (std::strncmp(argv[i], "--seeks=", 8) == 0) seeks = std::max<size_t>(1, std::strtoul(argv[i] + 8, nullptr, 10));
  }
  Bench bench;
  return bench.run(mib, seeks);
}
