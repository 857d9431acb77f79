// The LAN access server on loopback beside `openssl s_server -WWW` serving the same files with
// the same P-256 certificate, one TLS connection per request on both sides:
//   - small signed GETs (/library/media, /media/{id}/thumb) against the anchor's small file;
//   - a large plain file through /stream against the anchor's download of the same file;
//   - the 99th percentile of a grid of thumbnails fetched one after another.
//
//   build/bench/bin/lan_server_bench [--mib=1024] [--items=200] [benchmark flags]
//
// Goals: requests/s at least 50% of the anchor's; MB/s at least 60% of the anchor's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app-support/runtime.hpp"
#include "app_state/app_paths.hpp"
#include "app_state/state_registry.hpp"
#include "bench_support.hpp"
#include "lan-access/pairing.hpp"
#include "lan-access/signed_request.hpp"
#include "lan-access/tls_identity.hpp"
#include "lib_server/lan_server.hpp"
#include "media_lib/media/media_repository.hpp"
#include "media_lib/media/media_test_fixture.hpp"
#include "platform/lan_address.hpp"
#include "util-common/id.hpp"
#include "test_phone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kz;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One request over a fresh TLS connection; the answer's status and the bytes that followed the
// head are counted (the body is kept only when `keep` is set).
struct Fetched {
  int status = 0;
  uint64_t body_bytes = 0;
  std::string body;
};

class TlsClient {
 public:
  TlsClient() : ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // both servers use the same self-signed certificate
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  }
  ~TlsClient() { SSL_CTX_free(ctx_); }

  Fetched fetch(uint16_t port, const std::string& request, bool keep = false) {
    Fetched out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return out;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      std::string head;
      std::vector<char> buffer(256 * 1024);
      bool in_body = false;
      for (;;) {
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) break;
        if (in_body) {
          out.body_bytes += static_cast<uint64_t>(n);
          if (keep) out.body.append(buffer.data(), static_cast<size_t>(n));
          continue;
        }
        head.append(buffer.data(), static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        if (head.size() > 12) out.status = std::atoi(head.c_str() + 9);
        out.body_bytes = head.size() - end - 4;
        if (keep) out.body = head.substr(end + 4);
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return out;
  }

 private:
  SSL_CTX* ctx_;
};

// A paired phone: its key and its signed request lines.
class Phone {
 public:
  std::string request(const std::string& method, const std::string& target, uint64_t now_s,
                      const std::string& body = "") const {
    const std::string nonce = util::new_uuid();
    const std::string ts = std::to_string(now_s);
    const std::string message = method + "\n" + target + "\n" + ts + "\n" + nonce + "\n" + lan_access::sha256_hex(body);
    return method + " " + target + " HTTP/1.1\r\nHost: kelmozib.lan\r\nConnection: close\r\nx-device-id: " + device_id +
           "\r\nx-timestamp: " + ts + "\r\nx-nonce: " + nonce + "\r\nx-sig-alg: ECDSA-P256-SHA256\r\nx-signature: " +
           lan_access::base64_encode(key.sign(message)) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  lan_access::testing::TestPhoneKey key;
  std::string device_id;
};

class LanBench : public media_lib::test::MediaLibraryFixture {
 public:
  void TestBody() override {}

  void build(size_t items, uint64_t mib) {
    SetUp();
    for (size_t i = 0; i < items; ++i) {
      thumbs.push_back(add_item({.name = fmt::format("photo {}.jpg", i), .file_type = 1, .imported_at = 100 + int64_t(i)}));
    }
    big_id = add_item({.name = "big.mp4", .imported_at = 1});
    big_path = media_lib::get_media_item(*db_, big_id)->path;
    {
      std::ofstream out(big_path, std::ios::binary | std::ios::trunc);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
      for (uint64_t m = 0; m < mib; ++m) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    big_bytes = fs::file_size(big_path);
    paths = app::AppPaths::build(dir_ / "appdata", dir_ / "cache");
    fs::create_directories(paths.data_dir);
    states = std::make_shared<app::StateRegistry>();
    states->manage(paths);
    states->manage(db_);
    states->manage(std::make_shared<media_lib::ActiveLibrary>());
    auto backend = lib_server::make_app_lan_backend(states, runtime);
    lib_server::LanServerOptions options;
    options.bind_address = "127.0.0.1";
    server = std::make_shared<lib_server::LanAccessServer>(
        lan_access::LanServerConfig{"Bench", "_kelmozib._tcp.local.", "kelmozib-bench.local.", "kelmozib.lan",
                                    "kelmozib-pair", paths.data_dir},
        std::vector<lan_access::TrustedDevice>{}, *backend, runtime,
        std::make_shared<platform::FixedLanAddressProbe>("127.0.0.1"), options);
    auto started = lib_server::start_lan_server(*server);
    if (!started) {
      std::cerr << "start: " << started.error() << "\n";
      std::exit(1);
    }
    port = *started->port;
    auto qr = lib_server::begin_enrollment(*server);
    auto device = lib_server::complete_enrollment(*server, qr->payload.enroll_key, qr->payload.pairing_code, "bench",
                                                  lan_access::base64_encode(phone.key.public_point()));
    if (!device) {
      std::cerr << "pairing: " << device.error() << "\n";
      std::exit(1);
    }
    phone.device_id = device->device_id;
    start_anchor();
  }

  // The anchor: openssl s_server -WWW in a folder holding a small file and the large one, with
  // the server's own certificate and key.
  void start_anchor() {
    anchor_dir = dir_ / "anchor";
    fs::create_directories(anchor_dir);
    const fs::path cert = anchor_dir / "cert.pem";
    const fs::path key = anchor_dir / "key.pem";
    const std::string convert = fmt::format(
        "openssl x509 -inform der -in '{}' -out '{}' && openssl pkey -inform der -in '{}' -out '{}'",
        (paths.data_dir / lan_access::kCertFileName).string(), cert.string(),
        (paths.data_dir / lan_access::kKeyFileName).string(), key.string());
    if (std::system(convert.c_str()) != 0) {
      std::cerr << "anchor certificate conversion failed\n";
      std::exit(1);
    }
    // The small file: about the size of a media page answer.
    TlsClient client;
    small_body = client.fetch(port, phone.request("GET", "/library/media", now_s()), true).body;
    std::ofstream(anchor_dir / "small.json", std::ios::binary) << small_body;
    fs::create_symlink(big_path, anchor_dir / "big.bin");
    // A free port: bind, read, close (the anchor binds it right after).
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    anchor_port = ntohs(addr.sin_port);
    ::close(probe);
    anchor_pid = ::fork();
    if (anchor_pid == 0) {
      if (::chdir(anchor_dir.c_str()) != 0) ::_exit(127);
      std::freopen("/dev/null", "w", stdout);
      const std::string accept = "127.0.0.1:" + std::to_string(anchor_port);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (client.fetch(anchor_port, "GET /small.json HTTP/1.0\r\n\r\n").status != 200) {
      if (Clock::now() > deadline) {
        std::cerr << "the anchor did not start\n";
        std::exit(1);
      }
      ::usleep(50'000);
    }
  }

  void finish() {
    if (anchor_pid > 0) {
      ::kill(anchor_pid, SIGTERM);
      ::waitpid(anchor_pid, nullptr, 0);
    }
    server.reset();
    TearDown();
  }

  uint64_t now_s() const { return server->now_ms() / 1000; }

  std::shared_ptr<app_support::Runtime> runtime = std::make_shared<app_support::Runtime>();
  app::AppPaths paths;
  std::shared_ptr<app::StateRegistry> states;
  std::shared_ptr<lib_server::LanAccessServer> server;
  Phone phone;
  uint16_t port = 0;
  std::vector<int64_t> thumbs;
  int64_t big_id = 0;
  std::string big_path;
  uint64_t big_bytes = 0;
  fs::path anchor_dir;
  uint16_t anchor_port = 0;
  pid_t anchor_pid = -1;
  std::string small_body;
};

LanBench* fixture = nullptr;

void fail(benchmark::State& state, const std::string& what) { state.SkipWithError(what.c_str()); }

void BM_SignedMediaPage(benchmark::State& state) {
  TlsClient client;
  for (auto _ : state) {
    if (client.fetch(fixture->port, fixture->phone.request("GET", "/library/media", fixture->now_s())).status != 200) {
      return fail(state, "GET /library/media failed");
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SignedThumb(benchmark::State& state) {
  TlsClient client;
  size_t i = 0;
  for (auto _ : state) {
    const std::string target = "/media/" + std::to_string(fixture->thumbs[i++ % fixture->thumbs.size()]) + "/thumb";
    if (client.fetch(fixture->port, fixture->phone.request("GET", target, fixture->now_s())).status != 200) {
      return fail(state, "GET " + target + " failed");
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AnchorSmallFile(benchmark::State& state) {
  TlsClient client;
  for (auto _ : state) {
    if (client.fetch(fixture->anchor_port, "GET /small.json HTTP/1.0\r\n\r\n").status != 200) {
      return fail(state, "anchor GET failed");
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StreamLargeFile(benchmark::State& state) {
  TlsClient client;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string grant_text =
        client.fetch(fixture->port,
                     fixture->phone.request("POST", "/media/" + std::to_string(fixture->big_id) + "/stream",
                                            fixture->now_s()),
                     true)
            .body;
    const json grant = json::parse(grant_text, nullptr, false);
    if (!grant.is_object() || !grant.contains("streamUrl")) return fail(state, "no grant: " + grant_text);
    const std::string request = "GET " + grant["streamUrl"].get<std::string>() +
                                " HTTP/1.1\r\nHost: kelmozib.lan\r\nConnection: close\r\nAuthorization: Bearer " +
                                grant["streamToken"].get<std::string>() + "\r\n\r\n";
    state.ResumeTiming();
    const Fetched got = client.fetch(fixture->port, request);
    if (got.status != 200 || got.body_bytes != fixture->big_bytes) return fail(state, "short stream");
    bytes += got.body_bytes;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_AnchorLargeFile(benchmark::State& state) {
  TlsClient client;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const Fetched got = client.fetch(fixture->anchor_port, "GET /big.bin HTTP/1.0\r\n\r\n");
    if (got.status != 200) return fail(state, "anchor download failed");
    bytes += got.body_bytes;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// One grid: every thumbnail once, one after another; the counters are the grid's percentiles.
void BM_ThumbnailGrid(benchmark::State& state) {
  TlsClient client;
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int64_t id : fixture->thumbs) {
      const std::string target = "/media/" + std::to_string(id) + "/thumb";
      const auto began = Clock::now();
      if (client.fetch(fixture->port, fixture->phone.request("GET", target, fixture->now_s())).status != 200) {
        return fail(state, "GET " + target + " failed");
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  size_t items = 200;
  uint64_t mib = 1024;
  std::vector<char*> rest;
  for (char* a : kz::bench::take_items_flag(argc, argv, items)) {
    const std::string_view arg = a;
    if (arg.starts_with("--mib=")) {
      mib = std::stoull(std::string(arg.substr(6)));
    } else {
      rest.push_back(a);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  LanBench bench;
  fixture = &bench;
  bench.build(items, mib);
  // Bounded: a fixed count of requests, one pass over the large file per side, one grid.
  benchmark::RegisterBenchmark("signed GET /library/media", BM_SignedMediaPage)->Iterations(300)->UseRealTime();
  benchmark::RegisterBenchmark("signed GET /media/{id}/thumb", BM_SignedThumb)->Iterations(300)->UseRealTime();
  benchmark::RegisterBenchmark("anchor: s_server -WWW small file", BM_AnchorSmallFile)->Iterations(300)->UseRealTime();
  benchmark::RegisterBenchmark("GET /stream (plain file)", BM_StreamLargeFile)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("anchor: s_server -WWW large file", BM_AnchorLargeFile)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("thumbnail grid", BM_ThumbnailGrid)->Iterations(1)->UseRealTime();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << fmt::format("goals: signed requests/s >= 50% of the anchor's small-file requests/s; /stream MB/s >= 60% "
                           "of the anchor's ({} MiB file, {} thumbnails)\n",
                           mib, items);
  bench.finish();
  return 0;
}
