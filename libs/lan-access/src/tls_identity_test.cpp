/*
 * Exercises the LAN server's TLS identity through the public functions, with the openssl command
 * line as an independent witness for the certificate, the key and the protocol versions. The
 * identity tests load material into a temporary directory, then reload it after changing the
 * files, because what lies on disk decides whether a load creates, keeps, repairs or rejects it.
 * The protocol test hands the loaded context to a loopback server on its own thread and talks to
 * it through a shell client. Shell results come back as text, so the checks look for substrings
 * rather than exit codes.
 */
#include "lan-access/tls_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "http-mini/http.hpp"
#include "test-support/env.hpp"
#include "test-support/log_capture.hpp"

namespace kz::lan_access {
namespace {

namespace fs = std::filesystem;
using kz::testing::TempDir;
using ::testing::HasSubstr;

std::string run_shell(const std::string& command) {
  std::string out;
  // The redirection merges error output into the returned text, so a failed command explains
  // itself in the assertion message. In a pipeline it applies to the last command only.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so the result compares directly with a literal such as
  // 0600.
  return st.st_mode & 0777;
}

TEST(TlsIdentity, GeneratedCertificateHasTheFixedProperties) {
  TempDir dir;
  auto material = load_lan_tls_material(dir / "lan_server_cert.der", dir / "lan_server_key.der", "kelmozib.lan");
  ASSERT_TRUE(material.has_value()) << material.error();
  EXPECT_EQ(mode_of(dir / "lan_server_key.der"), 0600u);
  EXPECT_EQ(read_all(dir / "lan_server_cert.der"), material->certificate_der);
  EXPECT_EQ(material->fingerprint_sha256.size(), 64u);

  const std::string cert = (dir / "lan_server_cert.der").string();
  const std::string text = run_shell("openssl x509 -inform DER -noout -text -in '" + cert + "'");
  EXPECT_THAT(text, HasSubstr("DNS:kelmozib.lan"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("Not Before: Jan  1 00:00:00 1975 GMT"));
  EXPECT_THAT(text, HasSubstr("Not After : Jan  1 00:00:00 4096 GMT"));
  // The alternative name is the only extension.
  EXPECT_THAT(text, HasSubstr("X509v3 extensions"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Key Usage")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Basic Constraints")));
  const std::string fp = run_shell("openssl x509 -inform DER -noout -fingerprint -sha256 -in '" + cert + "'");
  std::string expected;
  // Rebuilds the form openssl prints: "ab12cd…" becomes "ab:12:cd…", 32 pairs with a colon before
  // each but the first. The upper-casing that follows leaves digits and colons as they are.
  for (size_t i = 0; i < 64; i += 2) expected += (i ? ":" : "") + material->fingerprint_sha256.substr(i, 2);
  std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
  EXPECT_THAT(fp, HasSubstr(expected));
  // The key file is PKCS#8 DER.
  EXPECT_THAT(run_shell("openssl pkey -inform DER -noout -text -in '" + (dir / "lan_server_key.der").string() + "'"),
              HasSubstr("Private-Key: (256 bit"));
}

TEST(TlsIdentity, RestartKeepsDeletedKeyRenewsLooseModeIsRepaired) {
  TempDir dir;
  const fs::path cert = dir / "lan_server_cert.der";
  const fs::path key = dir / "lan_server_key.der";
  auto first = load_lan_tls_material(cert, key, "kelmozib.lan");
  ASSERT_TRUE(first.has_value());
  auto again = load_lan_tls_material(cert, key, "kelmozib.lan");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fingerprint_sha256, first->fingerprint_sha256);

  ::chmod(key.c_str(), 0644);
  ASSERT_TRUE(load_lan_tls_material(cert, key, "kelmozib.lan").has_value());
  EXPECT_EQ(mode_of(key), 0600u);

  // The certificate stays behind without its key. The load must then produce a new pair and
  // overwrite the old certificate, which the hash of the file on disk confirms below.
  fs::remove(key);
  auto renewed = load_lan_tls_material(cert, key, "kelmozib.lan");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->fingerprint_sha256, first->fingerprint_sha256);
  EXPECT_EQ(sha256_hex(read_all(cert)), renewed->fingerprint_sha256);
  EXPECT_TRUE(fs::exists(key));
}

TEST(TlsIdentity, DamagedKeyFileIsAnError) {
  TempDir dir;
  ASSERT_TRUE(load_lan_tls_material(dir / "c.der", dir / "k.der", "kelmozib.lan").has_value());
  // The first load created a valid pair, so only the key's content is at fault here. The key file
  // still exists, which sets this case apart from the deleted key above: it must fail, not renew.
  std::ofstream(dir / "k.der", std::ios::trunc) << "garbage";
  auto broken = load_lan_tls_material(dir / "c.der", dir / "k.der", "kelmozib.lan");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), HasSubstr("TLS server configuration (OpenSSL)"));
}

// One TLS exchange per connection on 127.0.0.1, served until the test ends.
class OneShotServer {
 public:
  explicit OneShotServer(std::shared_ptr<const TlsServerContext> context) : context_(std::move(context)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0, so the system picked a free one. Reading the address back is the
    // only way to learn which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        auto session = accept_tls_session(*context_, c);
        if (session) {
          // Connections are served one after another on this thread, so the deadline keeps a
          // silent client from holding up the loop, and the join in the destructor, without end.
          auto request = http_mini::read_request(**session, {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)});
          if (request && *request) {
            (void)http_mini::write_response(**session, 200, "OK", "text/plain", "hello " + (*request)->target);
          }
          (*session)->close_notify();
        }
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the blocked accept, whose error ends the loop, and the
  // join waits for that. Closing the descriptor earlier could let its number be reused while the
  // thread still accepts on it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<const TlsServerContext> context_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(TlsIdentity, ServerSpeaksTls12And13Only) {
  TempDir dir;
  auto material = load_lan_tls_material(dir / "c.der", dir / "k.der", "kelmozib.lan");
  ASSERT_TRUE(material.has_value());
  OneShotServer server(material->context);
  // With -ign_eof the client goes on reading after printf has closed its input, until the server
  // ends the session. The trailing space lets a version option be appended.
  const std::string connect = "printf 'GET /ping HTTP/1.1\\r\\n\\r\\n' | timeout 60 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server.port()) + " -servername kelmozib.lan -ign_eof ";
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const std::string out = run_shell(connect + version);
    EXPECT_THAT(out, HasSubstr("hello /ping")) << version << "\n" << out;
    // Index 6 is the minor version digit: the '2' of "-tls1_2" or the '3' of "-tls1_3".
    EXPECT_THAT(out, HasSubstr(std::string("New, TLSv1.") + (version[6] == '2' ? "2" : "3"))) << out;
  }
  // Security level 0 keeps the client's own policy from ruling out TLS 1.1 before the server has a
  // say.
  const std::string old = run_shell(connect + "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_THAT(old, ::testing::Not(HasSubstr("hello /ping"))) << old;
}

}  // namespace
}  // namespace kz::lan_access
