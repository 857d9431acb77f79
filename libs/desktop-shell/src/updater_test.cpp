// The updater against a loopback HTTPS server of the test's own, with updates signed by
// minisign itself (an independent signer) and installed into a real installation folder.
#include "desktop-shell/plugin_updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "accept-loop/descriptor_budget.hpp"
#include "desktop-shell/testing/xvfb.hpp"
#include "desktop-shell/update_recovery.hpp"
#include "minisign.hpp"
#include "net-support/http_client.hpp"
#include "test-support/env.hpp"
#include "update_install.hpp"
#include "util-common/start_limits.hpp"

namespace kz::shell {
namespace updater_testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::run_capture;

// A missing file reads as an empty string, which lets tests poll for a file that another process
// has yet to write.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders. The default permissions carry no execute bit, so a program has
// to ask for them.
void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Closes the quotes around each single quote, so it's becomes 'it'\''s' and the shell sees one
// unchanged word.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One answer of the server: the body, and optionally a Content-Length larger than what is
// sent (the connection then closes early).
struct Served {
  int status = 200;
  std::string body;
  // When unset, the body's real size is announced.
  std::optional<size_t> declared_length;
  std::string location = {};  // sent as a Location header (a redirect)
};

// HTTPS on 127.0.0.1 with a self-signed certificate (or plain HTTP when no certificate is
// given); one request per connection.
class TlsServer {
 public:
  // A certificate or key that fails to load only clears ok_; the server thread starts all the
  // same, so tests check ok() before relying on the server.
  TlsServer(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
    listen_on_loopback();
  }
  TlsServer() : ok_(true) { listen_on_loopback(); }
  void listen_on_loopback() {
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back. Parallel test runs therefore do not compete for a fixed port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A certificate failure from the constructor is kept, and then neither bind nor listen is
    // tried.
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the descriptor and the TLS context as soon as it runs.
    thread_ = std::thread([this] { run(); });
  }
  ~TlsServer() {
    // The thread is joined before the socket and context go, since it uses both. The join waits
    // for the request in progress and at most one 50 ms poll.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& path) const {
    // The scheme follows from whether a TLS context exists, as does the handling of each
    // connection.
    return (ctx_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  // Replaces an earlier answer for the same path, so a test can publish again while the server
  // runs. The lock is needed because the server thread reads the same map.
  void serve(const std::string& path, Served answer) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(answer);
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      // Connections are handled one after another on this thread, so a slow client holds up the
      // next.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) handle(c);
    }
  }
  void handle(int c) {
    SSL* ssl = ctx_ ? SSL_new(ctx_) : nullptr;
    if (ssl) SSL_set_fd(ssl, c);
    auto read_some = [&](char* buf, int len) { return ssl ? SSL_read(ssl, buf, len) : static_cast<int>(::read(c, buf, len)); };
    if (!ssl || SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a request body is not looked at. A
      // client that closes early leaves a partial head, which the code below still handles.
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      auto sp = head.find(' ');
      // For "GET /update.json HTTP/1.1" the spaces are at 3 and 16, so 12 characters from position
      // 4 give "/update.json". A query string would remain part of the path and has to match the
      // route.
      std::string path = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      Served answer{404, "not found", std::nullopt};
      {
        std::lock_guard lock(mu_);
        // Copies the answer while the lock is held, so a later serve() cannot change it during
        // sending.
        if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
      }
      // With a declared length above the body size, the client sees the connection end before all
      // the promised bytes have come.
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                        std::to_string(answer.declared_length.value_or(answer.body.size())) +
                        (answer.location.empty() ? "" : "\r\nLocation: " + answer.location) +
                        "\r\nConnection: close\r\n\r\n" + answer.body;
      if (ssl) {
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      } else {
        (void)!::write(c, out.data(), out.size());
      }
    }
    if (ssl) SSL_free(ssl);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Served> routes_;
  std::thread thread_;
};

// An installation whose program reports which version of bin/ and of lib/kelmozib/ it runs.
void make_installation(const fs::path& root, const std::string& version) {
  // The script prints the version written into it, then the one in the lib folder next to it, so a
  // half-swapped installation would show as "1.4.0 1.3.0". Given an argument, it also writes
  // "started" to that file. The final exit 0 keeps the status at zero when there is no argument
  // and the test in brackets fails.
  write_file(root / "bin" / "kelmozib",
             "#!/bin/sh\nhere=$(dirname \"$0\")\n"
             "echo \"" + version + " $(cat \"$here/../lib/kelmozib/version\")\"\n"
             "[ -n \"$1\" ] && echo started > \"$1\"\nexit 0\n",
             fs::perms::owner_all);
  write_file(root / "bin" / "kelmozib-window", "window " + version);
  write_file(root / "lib" / "kelmozib" / "version", version);
  // Ending with the version makes the file's bytes differ between two installations of equal size.
  write_file(root / "lib" / "kelmozib" / "libmodule.so", std::string(200000, 'x') + version);
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Needs the openssl, minisign and tar programs; each failure stops the test here, before a
  // command could fail later for a less obvious reason.
  void SetUp() override {
    int status = 0;
    // The address has to appear as a subjectAltName, because TLS clients compare an IP address
    // with that field.
    run_capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + sh_quote((dir.path() / "key.pem").string()) +
                " -out " + sh_quote((dir.path() / "cert.pem").string()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "openssl could not make a certificate";
    // Two separate key pairs: "signer" is the one the updater is configured to accept, "stranger"
    // makes well-formed signatures that it must refuse. -W creates the keys without a password, so
    // signing does not stop at a prompt.
    for (const char* name : {"signer", "stranger"}) {
      run_capture("minisign -G -W -p " + sh_quote((dir.path() / (std::string(name) + ".pub")).string()) + " -s " +
                  sh_quote((dir.path() / (std::string(name) + ".key")).string()) + " 2>&1", &status);
      ASSERT_EQ(status, 0) << "minisign could not make a key (is the minisign package installed?)";
    }
    server = std::make_unique<TlsServer>(dir.path() / "cert.pem", dir.path() / "key.pem");
    ASSERT_TRUE(server->ok());
    // The old version, which the updater is to replace or leave alone.
    root = dir.path() / "install";
    make_installation(root, "1.3.0");
    // The new version, as the maker would publish it.
    make_installation(dir.path() / "next", "1.4.0");
    run_capture("tar -C " + sh_quote((dir.path() / "next").string()) + " -czf " + sh_quote(archive().string()) +
                " bin lib", &status);
    ASSERT_EQ(status, 0);
  }

  // The name on disk carries the version, but the tests mostly serve the file as /kelmozib.tar.gz.
  // The signed comment has to name the served file, not this one.
  fs::path archive() const { return dir.path() / "kelmozib-1.4.0.tar.gz"; }

  // The trusted comment the release script signs for `file` at `version`.
  static std::string release_comment(const std::string& version, const std::string& file = "kelmozib.tar.gz") {
    // The fields are separated by tabs, so a file name with spaces stays in one piece.
    return "timestamp:1765000000\tfile:" + file + "\tversion:" + version;
  }

  // The minisign signature file of `file`, made with `key` ("signer" or "stranger") over the
  // trusted comment `comment` (by default what the release script signs for 1.4.0 served as
  // "kelmozib.tar.gz"; none: minisign's own default comment).
  std::string sign(const fs::path& file, const std::string& key, bool legacy = false,
                   std::optional<std::string> comment = release_comment("1.4.0")) {
    // The name depends on the file and key but not on the comment or format, so signing again
    // overwrites this file. The text is returned at once, and signatures a test already holds stay
    // as they were.
    const fs::path sig = dir.path() / (file.filename().string() + "." + key + ".minisig");
    int status = 0;
    run_capture("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sh_quote((dir.path() / (key + ".key")).string()) +
                " -x " + sh_quote(sig.string()) + " -m " + sh_quote(file.string()) +
                (comment ? " -t " + sh_quote(*comment) : std::string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
    return read_all(sig);
  }

  std::string public_key_setting() {
    // As the build setting carries it: the Base64 of the key file's two lines.
    int status = 0;
    // -w0 keeps the Base64 on one line; by default the tool breaks long output.
    return run_capture("base64 -w0 " + sh_quote((dir.path() / "signer.pub").string()), &status);
  }

  // Publishes the manifest alone; the archive needs a serve() of its own. A second call replaces
  // the first manifest, and the signature's line breaks survive because dump() escapes them.
  void publish(const std::string& version, const std::string& signature, const std::string& archive_path = "/kelmozib.tar.gz") {
    json manifest{{"version", version},
                  {"notes", "What is new"},
                  {"pub_date", "2026-12-01T10:00:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server->url(archive_path)}, {"signature", signature}}}}}};
    server->serve("/update.json", Served{200, manifest.dump(), std::nullopt});
  }

  std::shared_ptr<Updater> updater(bool configured = true) {
    UpdaterOptions o;
    // Without this the settings stay at their defaults, which stands for a build that has no
    // updater configured.
    if (configured) o.settings = {server->url("/update.json"), public_key_setting()};
    o.current_version = "1.3.0";
    o.install_root = root;
    o.download_dir = dir.path() / "downloads";
    auto http = std::make_shared<net::HttpClientConfig>();
    // The self-signed certificate serves as its own authority, so certificate checking remains on
    // in these tests.
    http->ca_file = (dir.path() / "cert.pem").string();
    http->no_proxy = true;
    http->read_timeout = std::chrono::seconds(30);
    o.http = http;
    // Read at the time of each install request, so a test can set the flag after the plugin has
    // been built. The captured `this` means the updater must not outlive the fixture.
    o.install_allowed = [this] { return workers_stopped.load(); };
    o.emit = [this](std::string_view channel, std::string_view payload) {
      // Events may come from a command's own thread while the test thread reads the list.
      std::lock_guard lock(events_mu);
      events.emplace_back(channel, json::parse(payload));
    };
    return make_updater(std::move(o));
  }

  // Calls a command and waits for its answer (the commands answer from a thread of their own).
  static std::expected<std::string, std::string> call(const Plugin& plugin, const std::string& command) {
    for (const auto& [name, handler] : plugin.async_commands) {
      if (name != command) continue;
      // Shared with the callback, so the promise lives until the answer has been set, whichever
      // thread finishes first.
      auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
      auto future = answer->get_future();
      handler("{}", [answer](std::expected<std::string, std::string> r) { answer->set_value(std::move(r)); });
      // Waits without a time limit: a command that never answers hangs the test.
      return future.get();
    }
    return std::unexpected("no command " + command);
  }

  // What the installation runs now: "<bin version> <lib version>", after the launcher's recovery.
  std::string started_version() {
    // Changes the disk as the launcher would: an uncommitted install is undone here, before the
    // program is run.
    EXPECT_EQ(update_recovery::recover_interrupted_update(root.c_str()), 0);
    int status = 0;
    return run_capture(sh_quote((root / "bin" / "kelmozib").string()), &status);
  }

  // Declared first and so destroyed last, after the server that was started from files in it.
  kz::testing::TempDir dir;
  std::unique_ptr<TlsServer> server;
  fs::path root;
  // Starts out false, so an install is refused until a test says the background work has stopped.
  std::atomic<bool> workers_stopped{false};
  std::mutex events_mu;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(UpdaterTest, WithoutSettingsThereIsNoUpdateAndNothingIsFetched) {
  // A much newer version is on offer, so the "null" below can only come from the missing settings.
  publish("9.0.0", sign(archive(), "signer"));
  auto plugin = updater_plugin(updater(/*configured=*/false));
  EXPECT_EQ(call(plugin, "check"), std::string("null"));
  EXPECT_FALSE(call(plugin, "download"));
  EXPECT_EQ(started_version(), "1.3.0 1.3.0");
}

TEST_F(UpdaterTest, ASameOrOlderVersionIsNoUpdate) {
  auto plugin = updater_plugin(updater());
  // 1.3.0-rc.1 counts as older than the running 1.3.0, because a pre-release ranks below its
  // release.
  for (const char* version : {"1.3.0", "1.2.9", "1.3.0-rc.1"}) {
    publish(version, sign(archive(), "signer"));
    EXPECT_EQ(call(plugin, "check"), std::string("null")) << version;
  }
  // The checks above found nothing newer, so no offer was kept for download to use.
  EXPECT_EQ(call(plugin, "download").error(), "no update to download: check for one first");
}

TEST_F(UpdaterTest, ARedirectToPlainHttpIsNotFollowed) {
  // Whoever answers a plain request could offer any manifest: the check never leaves HTTPS.
  TlsServer plain;
  // Without a running plain server, the check would fail for want of a connection and prove
  // nothing about the redirect.
  ASSERT_TRUE(plain.ok());
  json manifest{{"version", "9.0.0"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", server->url("/kelmozib.tar.gz")}, {"signature", sign(archive(), "signer")}}}}}};
  // A complete manifest with a newer version and a good signature: if the redirect were followed,
  // the check would return an offer and the test would fail.
  plain.serve("/update.json", Served{200, manifest.dump(), std::nullopt});
  server->serve("/update.json", Served{302, "", std::nullopt, plain.url("/update.json")});
  auto plugin = updater_plugin(updater());
  auto answer = call(plugin, "check");
  EXPECT_FALSE(answer) << *answer;
}

TEST_F(UpdaterTest, AGoodUpdateIsDownloadedVerifiedInstalledAndStarted) {
  server->serve("/kelmozib.tar.gz", Served{200, read_all(archive()), std::nullopt});
  publish("1.4.0", sign(archive(), "signer"));
  auto plugin = updater_plugin(updater());
  auto offer = call(plugin, "check");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(json::parse(*offer), (json{{"version", "1.4.0"}, {"currentVersion", "1.3.0"},
                                       {"date", "2026-12-01T10:00:00Z"}, {"body", "What is new"}}));
  // An offer alone is not enough; install needs a finished download.
  EXPECT_EQ(call(plugin, "install").error(), "no downloaded update to install: download it first");
  ASSERT_EQ(call(plugin, "download"), std::string("null"));
  {
    std::lock_guard lock(events_mu);
    // At least the start, one progress report and the end; how many reports lie between depends on
    // how the data arrives.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().first, "updater://progress");
    EXPECT_EQ(events.front().second, (json{{"event", "Started"}, {"contentLength", fs::file_size(archive())}}));
    EXPECT_EQ(events.back().second, (json{{"event", "Finished"}}));
    // The report just before "Finished" must account for the whole file.
    EXPECT_EQ(events[events.size() - 2].second["downloaded"], fs::file_size(archive()));
  }
  // Not before the application has stopped its background work.
  EXPECT_EQ(call(plugin, "install").error(),
            "the application has not stopped its background work for the install (app_prepare_update_install)");
  EXPECT_EQ(started_version(), "1.3.0 1.3.0");
  // The refused install has kept the download, so install is called again without fetching
  // anything.
  workers_stopped = true;
  ASSERT_EQ(call(plugin, "install"), std::string("null"));
  EXPECT_EQ(started_version(), "1.4.0 1.4.0");
  // The old files stay until the new program has started, then go.
  EXPECT_EQ(read_all(root / update_recovery::kWorkFolder / "previous" / "lib" / "kelmozib" / "version"), "1.3.0");
  // Called here as the new program would call it once it has started.
  remove_update_leftovers(root);
  EXPECT_FALSE(fs::exists(root / update_recovery::kWorkFolder / "previous"));
  // The downloaded archive must not stay behind after the install.
  EXPECT_TRUE(fs::is_empty(dir.path() / "downloads"));

  // A restart starts the installation's program, which is the new one now.
  const fs::path marker = dir.path() / "restarted";
  // The marker's path becomes the script's first argument, which makes it write "started" there.
  ASSERT_TRUE(start_detached(root / "bin" / "kelmozib", {marker.string()}));
  // Waits up to 20 seconds (2000 times 10 ms). It compares the content rather than testing for the
  // file, since the shell creates the file before it writes the line.
  for (int i = 0; i < 2000 && read_all(marker) != "started\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_all(marker), "started\n");
  // Collects children that have already ended, so none stays behind as a zombie; WNOHANG returns
  // at once when there are no more.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST_F(UpdaterTest, ABadOrMissingSignatureRefusesAndLeavesTheInstallationAlone) {
  server->serve("/kelmozib.tar.gz", Served{200, read_all(archive()), std::nullopt});
  const std::string good = sign(archive(), "signer");
  std::string tampered_comment = good;
  // Replaces 13 characters with 13 others inside the signed comment. The signature over the file
  // still holds, so only the check of the comment can refuse this case.
  tampered_comment.replace(tampered_comment.find("version:1.4.0"), 13, "version:1.4.1");
  const fs::path other = dir.path() / "other.tar.gz";
  write_file(other, "not the archive");
  struct Case {
    const char* name;
    std::string signature;
    // A fragment, since the full message may go on with details such as a key id.
    const char* error;
  };
  const std::vector<Case> cases{
      {"another key", sign(archive(), "stranger"), "the signature was made with key "},
      {"another file", sign(other, "signer"), "the signature does not match the file"},
      {"a changed trusted comment", tampered_comment, "the signature's trusted comment does not verify"},
      {"garbage", "bm90IGEgc2lnbmF0dXJl", "the signature is not a minisign signature"},
  };
  // Allows installs, so the refusals below cannot come from the background-work check.
  workers_stopped = true;
  for (const auto& c : cases) {
    publish("1.4.0", c.signature);
    // A new updater for each case, so no offer or download carries over from the one before.
    auto plugin = updater_plugin(updater());
    // The check still succeeds, because the signature is verified only once the archive has been
    // fetched.
    ASSERT_TRUE(call(plugin, "check")) << c.name;
    auto r = call(plugin, "download_and_install");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_TRUE(r.error().starts_with("the update's signature does not verify: ")) << r.error();
    EXPECT_EQ(started_version(), "1.3.0 1.3.0") << c.name;
    // A refused download must not stay on disk, where a later install might pick it up.
    EXPECT_TRUE(fs::is_empty(dir.path() / "downloads")) << c.name;
  }
  // No signature at all: the manifest is refused before anything is fetched.
  publish("1.4.0", "");
  EXPECT_EQ(call(updater_plugin(updater()), "check").error(), "the update manifest gives no signature");
}

TEST_F(UpdaterTest, ATruncatedDownloadRefusesAndLeavesTheInstallationAlone) {
  const std::string bytes = read_all(archive());
  // Sends half of the archive but announces its full size, like a connection that breaks midway.
  server->serve("/kelmozib.tar.gz", Served{200, bytes.substr(0, bytes.size() / 2), bytes.size()});
  publish("1.4.0", sign(archive(), "signer"));
  workers_stopped = true;
  auto plugin = updater_plugin(updater());
  ASSERT_TRUE(call(plugin, "check"));
  auto r = call(plugin, "download_and_install");
  ASSERT_FALSE(r);
  // Only the start is compared, as the rest depends on how the HTTP client describes the broken
  // transfer.
  EXPECT_TRUE(r.error().starts_with("the update download")) << r.error();
  EXPECT_EQ(started_version(), "1.3.0 1.3.0");
  EXPECT_TRUE(fs::is_empty(dir.path() / "downloads"));
}

// The install killed at each of its steps: the next start finds one whole version, the old
// one until the install has committed.
TEST_F(UpdaterTest, AKillDuringTheInstallLeavesAWholeVersion) {
  // Each name is the step the install is about to take when it dies. At "swap-bin" the new lib is
  // already in place, and recovery has to put the old one back. At "commit" both folders are new,
  // yet the staging folder still exists, so both go back. At "done" the journal is gone and the
  // new version stays.
  const std::vector<std::pair<std::string, std::string>> steps{
      {"unpack", "1.3.0 1.3.0"},   {"journal", "1.3.0 1.3.0"}, {"swap-lib", "1.3.0 1.3.0"},
      {"swap-bin", "1.3.0 1.3.0"}, {"commit", "1.3.0 1.3.0"},  {"done", "1.4.0 1.4.0"}};
  for (const auto& [step, expected] : steps) {
    // Removes the work folder as well, so each round starts without a journal or leftovers.
    fs::remove_all(root);
    make_installation(root, "1.3.0");
    // The install runs in a process of its own (this one has threads a fork would copy mid-work).
    const std::string child_status = run_capture("env KZ_UPDATE_CHILD_ROOT=" + sh_quote(root.string()) + " KZ_UPDATE_CHILD_ARCHIVE=" +
                    sh_quote(archive().string()) + " KZ_UPDATE_CHILD_STEP=" + step + " " +
                    sh_quote(fs::read_symlink("/proc/self/exe").string()) +
                    " --gtest_filter=UpdaterInstallChild.InstallsUntilItsStep >/dev/null 2>&1; echo $?");
    // The shell prints the child's status because echo comes last. A child that skipped its test
    // would give 0, and one that ran past its step would give 1.
    ASSERT_EQ(child_status, "137") << "the install was not killed before " << step;  // 128 + SIGKILL
    EXPECT_EQ(started_version(), expected) << "killed before " << step;
    // A later install goes through.
    ASSERT_TRUE(install_update_archive(root, archive())) << step;
    // Installs over whatever the killed run and the recovery left behind, including an abandoned
    // staging folder or an old previous one.
    EXPECT_EQ(started_version(), "1.4.0 1.4.0") << step;
  }
}

// The child of the test above: installs and is killed at its step.
TEST(UpdaterInstallChild, InstallsUntilItsStep) {
  // These variables are set only by the parent test. In an ordinary run of all tests they are
  // missing and the test skips itself.
  const char* root = std::getenv("KZ_UPDATE_CHILD_ROOT");
  const char* archive = std::getenv("KZ_UPDATE_CHILD_ARCHIVE");
  const char* step = std::getenv("KZ_UPDATE_CHILD_STEP");
  if (!root || !archive || !step) GTEST_SKIP() << "run by AKillDuringTheInstallLeavesAWholeVersion";
  (void)install_update_archive(root, archive, [step = std::string(step)](std::string_view at) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs; the update lock goes only
    // because the kernel closes the descriptors.
    if (at == step) ::raise(SIGKILL);
  });
  // Reached only when no step had the given name or the install failed before it.
  ADD_FAILURE() << "the install was not stopped at " << step;
}

// Archives whose content may not be installed are refused whole, before any swap.
TEST_F(UpdaterTest, ArchivesThatReachOutsideTheProgramsFoldersAreRefused) {
  struct Case {
    const char* name;
    std::string setup;  // shell commands run in the archive's folder
    // Passed to tar unquoted, so it can hold options such as --transform as well as the names to
    // pack.
    std::string members;
    const char* error;
  };
  const std::vector<Case> cases{
      {"an entry outside", "mkdir -p etc && echo x > etc/passwd", "bin lib etc", "outside bin/ and lib/kelmozib/: etc"},
      {"another lib folder", "mkdir -p lib/other && echo x > lib/other/a", "bin lib", "outside bin/ and lib/kelmozib/: lib/other"},
      {"a link leaving", "ln -s ../../../../etc/passwd lib/kelmozib/evil", "bin lib", "a link that leaves"},
      {"an absolute link", "ln -s /etc/passwd bin/evil", "bin lib", "a link that leaves"},
      {"no program", "rm bin/kelmozib", "bin lib", "holds no bin/kelmozib"},
      {"a climbing name", "", "--transform=s,^bin/kelmozib-window,bin/../../escape, bin lib", "outside bin/ and lib/kelmozib/"},
  };
  for (const auto& c : cases) {
    const fs::path src = dir.path() / "case";
    // Rebuilt for each case, so the files one case adds or deletes do not affect the next.
    fs::remove_all(src);
    make_installation(src, "6.6.6");
    const fs::path bad = dir.path() / "bad.tar.gz";
    int status = 0;
    // An empty pair of braces is a syntax error in the shell, so a case without setup runs ":",
    // which does nothing.
    run_capture("cd " + sh_quote(src.string()) + " && { " + (c.setup.empty() ? std::string(":") : c.setup) +
                "; } && tar -czf " + sh_quote(bad.string()) + " " + c.members + " 2>&1", &status);
    ASSERT_EQ(status, 0) << c.name;
    // Calls the installer directly, without a signature, so the refusal must come from the
    // archive's content.
    auto r = install_update_archive(root, bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    // Version 6.6.6 must not show up in either half of the installation.
    EXPECT_EQ(started_version(), "1.3.0 1.3.0") << c.name;
    EXPECT_FALSE(fs::exists(fs::path("/tmp/escape")));
  }
}

TEST_F(UpdaterTest, BothMinisignFormatsVerify) {
  auto key = minisign::parse_public_key(public_key_setting());
  ASSERT_TRUE(key) << key.error();
  // The key file's text and its key line alone are read the same way.
  auto from_text = minisign::parse_public_key(read_all(dir.path() / "signer.pub"));
  ASSERT_TRUE(from_text);
  // The Base64 setting and the plain key file must lead to the same key.
  EXPECT_EQ(from_text->key, key->key);
  // The key file's comment names the key id as a hexadecimal number (its signer leaves out leading
  // zeros, so one key in sixteen shows fifteen digits): the same number as ours.
  const std::string text = read_all(dir.path() / "signer.pub");
  const std::string comment = text.substr(0, text.find('\n'));
  // The last word of the key file's first line is the key id.
  const std::string named = comment.substr(comment.find_last_of(' ') + 1);
  EXPECT_EQ(std::stoull(named, nullptr, 16), std::stoull(minisign::key_id_hex(key->key_id), nullptr, 16)) << comment;
  // minisign's legacy format signs the file itself, the current one a hash of it; both must be
  // accepted.
  for (bool legacy : {false, true}) {
    auto ok = minisign::verify_file(*key, sign(archive(), "signer", legacy, "kelmozib update"), archive());
    ASSERT_TRUE(ok) << ok.error();
    // On success the verified trusted comment is returned, and the version and file checks depend
    // on reading it.
    EXPECT_EQ(*ok, "kelmozib update");
  }
  EXPECT_FALSE(minisign::parse_public_key("not a key"));
}

// A correctly signed older release offered under a newer version's label, or a signature whose
// comment does not name what the manifest offers, is refused: nothing is kept or installed.
TEST_F(UpdaterTest, ASignedArchiveIsInstalledOnlyAsTheVersionAndFileItsSignatureNames) {
  // What the maker published before: 1.2.0, correctly signed as what it is.
  make_installation(dir.path() / "older", "1.2.0");
  // Only the name on disk says 1.2.0; the cases below serve this archive under the URL of the new
  // version.
  const fs::path older = dir.path() / "kelmozib-1.2.0.tar.gz";
  int status = 0;
  run_capture("tar -C " + sh_quote((dir.path() / "older").string()) + " -czf " + sh_quote(older.string()) + " bin lib",
              &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char* name;
    fs::path archive;
    // None leaves out the -t option, so minisign writes a comment of its own.
    std::optional<std::string> comment;  // signed by the maker's key
    const char* error;
  };
  const std::vector<Case> cases{
      {"an older release as 1.4.0", older, release_comment("1.2.0"),
       "the signature is for version 1.2.0, the manifest offers 1.4.0"},
      {"the running version as 1.4.0", older, release_comment("1.3.0"),
       "the signature is for version 1.3.0, the manifest offers 1.4.0"},
      {"another file of 1.4.0", archive(), release_comment("1.4.0", "kelmozib-debug.tar.gz"),
       "the signature is for the file kelmozib-debug.tar.gz, the manifest offers kelmozib.tar.gz"},
      {"minisign's own comment", older, std::nullopt, "the signature names no version"},
      {"a comment without a file", older, std::string("version:1.4.0"), "the signature names no file"},
      // The older release signed with the offered version named first and its own after it.
      {"a comment naming two versions", older,
       std::string("timestamp:1\tfile:kelmozib.tar.gz\tversion:1.4.0\tversion:1.2.0"),
       "the signature names the field version twice"},
  };
  workers_stopped = true;
  for (const auto& c : cases) {
    // Served under the same URL in every case, and signed with the accepted key over these very
    // bytes. The signature itself therefore verifies, and only what its comment says can cause the
    // refusal.
    server->serve("/kelmozib.tar.gz", Served{200, read_all(c.archive), std::nullopt});
    publish("1.4.0", sign(c.archive, "signer", false, c.comment));
    auto plugin = updater_plugin(updater());
    ASSERT_TRUE(call(plugin, "check")) << c.name;
    auto r = call(plugin, "download_and_install");
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared, so a refusal for another reason would not pass.
    EXPECT_EQ(r.error(), std::string("the update is not the one offered: ") + c.error) << c.name;
    EXPECT_EQ(started_version(), "1.3.0 1.3.0") << c.name;
    EXPECT_TRUE(fs::is_empty(dir.path() / "downloads")) << c.name;
  }
}

// Tests the comparison by itself, without a server or keys, so many comments can be tried cheaply.
TEST(UpdaterSignedOffer, TheSignedCommentMustNameTheOfferAndANewerVersion) {
  struct Case {
    const char* comment;
    const char* version;
    const char* url;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases{
      {"timestamp:1\tfile:kelmozib-1.4.0.tar.gz\tversion:1.4.0", "1.4.0", "https://h/u/kelmozib-1.4.0.tar.gz", std::nullopt},
      {"version:1.4.0\tfile:a b.tar.gz", "1.4.0", "https://h/a%20b.tar.gz?sig=1#x", std::nullopt},
      {"file:k.tar.gz\tversion:1.4.0", "1.4.0", "https://h/k.tar.gz", std::nullopt},
      // Signed as no newer than the running 1.3.0, even when the manifest says the same.
      {"file:k.tar.gz\tversion:1.3.0", "1.3.0", "https://h/k.tar.gz", "the signed version 1.3.0 is not newer than the running 1.3.0"},
      {"file:k.tar.gz\tversion:1.2.9", "1.2.9", "https://h/k.tar.gz", "the signed version 1.2.9 is not newer than the running 1.3.0"},
      {"file:k.tar.gz\tversion:1.4.0-rc.1", "1.4.0", "https://h/k.tar.gz", "the signature is for version 1.4.0-rc.1, the manifest offers 1.4.0"},
      {"file:k.tar.gz\tversion:1.4.0", "1.4.0", "https://h/", "the signature is for the file k.tar.gz, the manifest offers "},
      {"file:k.tar.gz\tversion:1.4.0", "1.4.0", "https://h/dir/K.tar.gz", "the signature is for the file k.tar.gz, the manifest offers K.tar.gz"},
      // A field name only counts whole: "subversion:" is not "version:".
      {"file:k.tar.gz\tsubversion:1.4.0", "1.4.0", "https://h/k.tar.gz", "the signature names no version"},
      {"kelmozib update", "1.4.0", "https://h/k.tar.gz", "the signature names no version"},
      {"", "1.4.0", "https://h/k.tar.gz", "the signature names no version"},
      // The fields may come in any order, but each only once, whichever value comes first and
      // even when both values agree.
      {"version:1.4.0\ttimestamp:1\tfile:k.tar.gz", "1.4.0", "https://h/k.tar.gz", std::nullopt},
      {"file:k.tar.gz\tkelmozib update\tversion:1.4.0", "1.4.0", "https://h/k.tar.gz", std::nullopt},
      {"file:k.tar.gz\tversion:9.9.9\tversion:1.2.0", "9.9.9", "https://h/k.tar.gz", "the signature names the field version twice"},
      {"file:k.tar.gz\tversion:1.2.0\tversion:9.9.9", "9.9.9", "https://h/k.tar.gz", "the signature names the field version twice"},
      {"version:1.4.0\tfile:k.tar.gz\tversion:1.4.0", "1.4.0", "https://h/k.tar.gz", "the signature names the field version twice"},
      {"file:old.tar.gz\tversion:1.4.0\tfile:k.tar.gz", "1.4.0", "https://h/k.tar.gz", "the signature names the field file twice"},
      {"file:k.tar.gz\tfile:k.tar.gz\tversion:1.4.0", "1.4.0", "https://h/k.tar.gz", "the signature names the field file twice"},
      {"timestamp:1\tfile:k.tar.gz\tversion:1.4.0\ttimestamp:2", "1.4.0", "https://h/k.tar.gz", "the signature names the field timestamp twice"},
      // A duplicate is refused before anything else is judged.
      {"version:1.2.0\tversion:1.2.0", "1.4.0", "https://h/k.tar.gz", "the signature names the field version twice"},
  };
  for (const auto& c : cases) {
    // The running version is 1.3.0 in every case; a signed version must be above it as well as
    // equal to the manifest's.
    auto r = signed_offer_matches(c.comment, c.version, c.url, "1.3.0");
    if (!c.error) {
      // error() is evaluated only when the expectation fails, since a successful result holds no
      // error to read.
      EXPECT_TRUE(r) << c.comment << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error(), *c.error) << c.comment;
    }
  }
}

// The release script and the updater agree: what the script signs and publishes installs.
TEST_F(UpdaterTest, WhatTheReleaseScriptSignsAndPublishesIsInstalled) {
  // A folder of its own, because the script writes update.json next to the archive it signs.
  const fs::path out = dir.path() / "release";
  fs::create_directories(out);
  const fs::path published = out / "kelmozib-1.4.0-linux-x86_64.tar.gz";
  fs::copy_file(archive(), published);
  int status = 0;
  // The arguments are the secret key file, the archive, the version, the base URL for downloads
  // and the notes. 2>&1 puts the script's errors into the text that the assertion prints.
  const std::string said = run_capture(sh_quote(std::string(KZ_SOURCE_DIR) + "/../../scripts/sign-update") + " " +
                                       sh_quote((dir.path() / "signer.key").string()) + " " + sh_quote(published.string()) +
                                       " 1.4.0 " + sh_quote(server->url("/dl/")) + " 'What is new' 2>&1", &status);
  ASSERT_EQ(status, 0) << said;
  const json manifest = json::parse(read_all(out / "update.json"));
  // The script appends the archive's file name to the base URL, and the route served below has to
  // match the result.
  EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], server->url("/dl/kelmozib-1.4.0-linux-x86_64.tar.gz"));
  // The manifest goes through JSON parsing and dumping, so its layout may change; the signature
  // covers the archive and the comment, not this text.
  server->serve("/update.json", Served{200, manifest.dump(), std::nullopt});
  server->serve("/dl/kelmozib-1.4.0-linux-x86_64.tar.gz", Served{200, read_all(published), std::nullopt});
  workers_stopped = true;
  auto plugin = updater_plugin(updater());
  auto offer = call(plugin, "check");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(json::parse(*offer)["version"], "1.4.0");
  // Succeeds only if the script's signed comment names the same file and version as its manifest.
  auto r = call(plugin, "download_and_install");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(started_version(), "1.4.0 1.4.0");
}

TEST(UpdaterVersions, NewerFollowsSemanticVersionOrder) {
  // The third value says whether the first version is newer than the second. Pre-release numbers
  // compare as numbers, so beta.2 is older than beta.10 although "2" sorts after "1" as text.
  // Missing parts are accepted, as in 2.0, and text that is no version is not newer.
  const std::vector<std::tuple<const char*, const char*, bool>> cases{
      {"1.4.0", "1.3.0", true},         {"1.10.0", "1.9.9", true},         {"2.0", "1.99.99", true},
      {"1.3.0", "1.3.0", false},        {"1.2.9", "1.3.0", false},         {"1.4.0", "1.4.0-beta.1", true},
      {"1.4.0-beta.2", "1.4.0-beta.10", false}, {"1.4.0-rc.1", "1.4.0-beta.9", true}, {"v1.4.0", "1.3.0", true},
      {"garbage", "1.3.0", false},      {"1.3.0.1", "1.3.0", true},
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(version_is_newer(a, b), newer) << a << " vs " << b;
}

// The program a restart starts (detached, in a session of its own) gets the descriptor limit this
// program started with, not the one it raised for itself; it raises its own again.
TEST(StartDetached, TheStartedProgramGetsTheDescriptorLimitThisOneStartedWith) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test lowers the soft limit to 256 and needs a higher hard limit, or raising it again would
  // change nothing.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room to raise";
  // The starting limit must not have been recorded yet, or the recorded value would not be the 256
  // set below.
  ASSERT_FALSE(util::start_descriptor_limit().has_value()) << "the limit was recorded before this test";
  rlimit small = before;
  // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
  // again, and the restore at the end would fail.
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
  (void)accept_loop::raise_descriptor_limit();
  kz::testing::TempDir dir;
  const fs::path marker = dir.path() / "limit";
  const fs::path done = dir.path() / "done";
  // With sh -c the first word after the script becomes $0 and the next $1, so the limit goes to
  // the marker. The second file is created only afterwards, so once it exists the marker is
  // complete.
  ASSERT_TRUE(start_detached("/bin/sh", {"-c", "ulimit -n > \"$0\"; : > \"$1\"", marker.string(), done.string()}));
  // Waits up to 60 seconds (6000 times 10 ms).
  for (int i = 0; i < 6000 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::ifstream in(marker);
  std::string limit;
  std::getline(in, limit);
  // 256 is the limit set before raising; a child that simply inherited this process's limit would
  // print the raised value.
  EXPECT_EQ(limit, "256");
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // The limit was raised to the hard limit, and starting the child must not have lowered it here,
  // even for a moment that lasts.
  EXPECT_EQ(now.rlim_cur, before.rlim_max) << "this process keeps its raised limit";
  // The limit belongs to the whole process, so it is put back for the tests that run after this
  // one.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace updater_testing
}  // namespace kz::shell
