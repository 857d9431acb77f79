// WebDAV server throughput on loopback, beside a static file server:
//   GetLargeFile/webdav_sendfile   the server as shipped (sendfile in steps)
//   GetLargeFile/webdav_copy8k     the plain 8192-byte read-and-write copy
//   GetLargeFile/static_nginx      Debian's nginx serving the same file (sendfile on)
// each a GET of one large file by curl into /dev/null (MB/s in bytes_per_second), and
//   PropfindDepth1                 PROPFIND Depth 1 of a collection of 10,000 files (an in-memory
//                                  tree, so the figure is the server's own work).
// Flags: --size-mb=N (default 1024) sizes the file; the other flags go to the benchmark library.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app-support/runtime.hpp"
#include "fs-support/beneath.hpp"
#include "lan-webdav/dav_server.hpp"
#include "platform/lan_address.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kz::lan_webdav;

// Size of large.bin in MiB. It must be final before make_fixture writes the file, and run_get
// derives the expected byte count from it.
size_t g_size_mb = 1024;
fs::path g_dir;

// One flat folder of real files, or an in-memory folder of `fake_files` entries.
class BenchBackend final : public DavBackend {
 public:
  BenchBackend(fs::path dir, size_t fake_files) : dir_(std::move(dir)), fake_(fake_files) {}
  DavResult<std::optional<AppRouteResponse>> app_route(const DavSegments&, std::optional<std::string_view>) override {
    return std::nullopt;
  }
  DavResult<std::optional<DavEntry>> resolve_path(const DavSegments& s) override {
    // The in-memory folder is answered before the disk is touched, so PROPFIND on it does not pay
    // for a file lookup here.
    if (s.size() == 1 && s[0] == "many") return DavEntry{DavCollection{"many"}};
    const fs::path p = dir_ / s.back();
    if (s.size() != 1 || !fs::is_regular_file(p)) return std::nullopt;
    // The size comes from the disk, while the modification time is a fixed value.
    return DavEntry{DavFile{s[0], "application/octet-stream", p, fs::file_size(p), 1700000000000, {}}};
  }
  // Builds the list afresh on each call, so this small cost is part of the PROPFIND figure. Only
  // "many" can be listed.
  DavResult<std::optional<std::vector<DavEntry>>> list_collection(const DavSegments& s) override {
    if (s.size() != 1 || s[0] != "many") return std::nullopt;
    std::vector<DavEntry> out;
    out.reserve(fake_);
    for (size_t i = 0; i < fake_; ++i) {
      // Starting at 100000 keeps the names equally long: 10,000 files run from IMG_100000.jpg to
      // IMG_109999.jpg. The path is a placeholder, as a listing opens no file. Sizes differ by one
      // byte and times by one second.
      out.push_back(DavFile{"IMG_" + std::to_string(100000 + i) + ".jpg", "image/jpeg", "/nowhere",
                            1'500'000 + i, 1700000000000 + int64_t(i) * 1000, DavThumbnail::on_demand()});
    }
    return out;
  }
  DavResult<std::optional<DavThumbRef>> open_thumbnail(const DavSegments&) override { return std::nullopt; }
  // As the library's backend opens a file: beneath its folder, with openat2 (the figure includes it).
  DavResult<std::optional<kz::fs_support::File>> open_file(const DavFile& file) override {
    // Only the last component of the path is used, resolved beneath dir_. A failed open is
    // reported as an absent file and not as an error.
    auto opened = kz::fs_support::open_beneath(dir_, file.path.filename().native());
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  DavResult<std::optional<kz::fs_support::File>> open_thumbnail_file(const DavThumbRef&) override {
    return std::nullopt;
  }

 private:
  fs::path dir_;
  size_t fake_;
};

// Tells whether something listens on the loopback port by connecting once and closing again; no
// data is sent.
bool port_accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket again so that nginx can bind to it.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx on a loopback port with a configuration of its own in the temporary folder.
struct StaticServer {
  // Stays at -1 until start() forks, and is -1 again if the fork fails; the destructor then has
  // nothing to stop.
  pid_t pid = -1;
  uint16_t port = 0;
  // Writes the configuration, starts nginx as a child and waits until it accepts connections.
  // Returns false if it does not get that far; the destructor cleans up in that case too.
  bool start(const fs::path& root) {
    port = free_port();
    const fs::path conf = g_dir / "nginx.conf";
    // With the daemon and the master process both off, nginx serves from the very process forked
    // below, so pid is the one to signal. The stream is a temporary and is closed at the end of
    // this statement, which puts the file on disk before nginx reads it.
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (g_dir / "nginx.pid").string()
                        << ";\nerror_log " << (g_dir / "nginx-error.log").string()
                        << ";\nevents {}\nhttp {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                           " client_body_temp_path "
                        << (g_dir / "nginx-tmp").string() << ";\n server {\n  listen 127.0.0.1:" << port
                        << ";\n  root " << root.string() << ";\n }\n}\n";
    pid = ::fork();
    // The child must never return into the benchmark: if execl fails, _exit ends it without
    // running the parent's exit handlers or flushing its copied buffers.
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", g_dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls up to 500 times with 10 ms between tries, so about 5 s at most. The check after the
    // loop decides, as the loop also ends when the tries run out.
    for (int i = 0; i < 500 && !port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return port_accepts(port);
  }
  // Runs on every way out of BM_GetStatic. waitpid reaps the child, so nginx is really gone before
  // the next run starts its own.
  ~StaticServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Returns the number of body bytes curl says it received. If curl cannot be started or prints
// nothing the result is 0, which run_get treats as a failed download.
uint64_t curl_get(uint16_t port, const std::string& path) {
  const std::string line = "curl -s -o /dev/null -w '%{size_download}' 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return 0;
  // One byte less than the buffer is read, and the string is then built from the count.
  char buffer[64] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, p);
  ::pclose(p);
  return std::strtoull(std::string(buffer, n).c_str(), nullptr, 10);
}

// Creates the server without starting it. The preferred port is 0, so callers must take the real
// port from the status that start_webdav_server returns.
std::shared_ptr<WebdavServer> make_server(bool zero_copy, size_t fake_files) {
  WebdavOptions o;
  o.bind_address = "127.0.0.1";
  o.preferred_port = 0;
  o.zero_copy = zero_copy;
  return std::make_shared<WebdavServer>("KelmoZib", std::make_shared<BenchBackend>(g_dir / "tree", fake_files),
                                        std::make_shared<kz::app_support::Runtime>(),
                                        std::make_shared<kz::platform::FixedLanAddressProbe>(std::nullopt), o);
}

void run_get(benchmark::State& state, uint16_t port) {
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  const uint64_t expected = uint64_t(g_size_mb) << 20;
  for (auto _ : state) {
    const uint64_t got = curl_get(port, "/large.bin");
    // Checked in every iteration, because an error page or a cut transfer would otherwise count as
    // a very fast download.
    if (got != expected) {
      state.SkipWithError("short download");
      return;
    }
  }
  // Total over all iterations; the benchmark library divides it by the elapsed time to get
  // bytes_per_second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(expected));
}

// The two WebDAV variants differ only in zero_copy. The server is started before the timed loop
// and held by this function until the loop is done.
void BM_GetWebdav(benchmark::State& state, bool zero_copy) {
  auto server = make_server(zero_copy, 0);
  auto status = start_webdav_server(*server);
  if (!status) {
    state.SkipWithError(status.error().c_str());
    return;
  }
  run_get(state, *status->port);
}

void BM_GetStatic(benchmark::State& state) {
  StaticServer nginx;
  if (!nginx.start(g_dir / "tree")) {
    state.SkipWithError("nginx did not start");
    return;
  }
  run_get(state, nginx.port);
}

// Talks to the server over a raw socket, so unlike the GET runs no curl process is part of the
// time.
void BM_PropfindDepth1(benchmark::State& state) {
  auto server = make_server(true, 10'000);
  auto status = start_webdav_server(*server);
  if (!status) {
    state.SkipWithError(status.error().c_str());
    return;
  }
  const std::string request = "PROPFIND /many/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) {
    // A new connection for each iteration, so connecting and closing are included in the figure.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*status->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      ::close(fd);
      return;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1 << 16];
    bytes = 0;
    // Reads until recv returns 0 or an error, so an iteration ends when the server closes the
    // connection. The bytes are counted and not parsed.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes += size_t(n);
    ::close(fd);
  }
  // Size of the last response, headers included, since bytes starts again at 0 in each iteration.
  state.counters["response_bytes"] = double(bytes);
}

void make_fixture() {
  g_dir = fs::temp_directory_path() / ("kz-webdav-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "tree");
  fs::create_directories(g_dir / "nginx-tmp");
  std::ofstream out(g_dir / "tree" / "large.bin", std::ios::binary);
  std::string block(size_t{1} << 20, '\0');
  // Fills the block with varying bytes; the cast keeps the low 8 bits of the shifted product.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The same 1 MiB block is written g_size_mb times. The stream closes when the function returns,
  // so the file is complete before any benchmark starts.
  for (size_t i = 0; i < g_size_mb; ++i) out.write(block.data(), std::streamsize(block.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays first in rest, where benchmark::Initialize expects
  // it.
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--size-mb=")) {
      g_size_mb = std::stoul(std::string(a.substr(10)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Needs the parsed size, and has to come before the runs because the servers read g_dir /
  // "tree".
  make_fixture();
  // Real time is used because the work is done by curl and the server's threads; the CPU time of
  // the calling thread would show almost none of it.
  benchmark::RegisterBenchmark("GetLargeFile/webdav_sendfile", BM_GetWebdav, true)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("GetLargeFile/webdav_copy8k", BM_GetWebdav, false)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("GetLargeFile/static_nginx", BM_GetStatic)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PropfindDepth1/10000_files", BM_PropfindDepth1)->UseRealTime()->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
