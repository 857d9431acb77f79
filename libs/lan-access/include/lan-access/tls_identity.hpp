// The LAN server's TLS identity: a self-signed P-256 certificate that phones pin by the SHA-256 of
// its DER bytes, and its private key, kept as "lan_server_cert.der" and "lan_server_key.der" (0600)
// in the data folder. Also the server-side TLS session that carries one HTTP exchange.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http-mini/byte_stream.hpp"

namespace kz::lan_access {

inline constexpr std::string_view kCertFileName = "lan_server_cert.der";
inline constexpr std::string_view kKeyFileName = "lan_server_key.der";

// A TLS 1.2/1.3 server configuration with one certificate and its key; no client authentication.
class TlsServerContext;

struct LanTlsMaterial {
  std::shared_ptr<const TlsServerContext> context;
  std::string certificate_der;
  std::string fingerprint_sha256;  // 64 lower-case hex digits
};

// A fresh self-signed identity: ECDSA P-256 key, ECDSA-SHA256 signature, the one DNS subject
// alternative name `cert_name`, valid 1975-01-01 to 4096-01-01, no other extension.
struct GeneratedIdentity {
  std::string certificate_der;
  std::string private_key_pkcs8_der;  // secret: wiped by the destructor
  ~GeneratedIdentity();
};
std::expected<GeneratedIdentity, std::string> generate_self_signed_identity(std::string_view cert_name);

// Loads the identity from the two files, or generates and stores a new one when either is
// missing. A key file readable by group or others is set to 0600 first. A failure to store a
// new identity is logged and not fatal (the next start makes another one).
std::expected<LanTlsMaterial, std::string> load_lan_tls_material(const std::filesystem::path& cert_path,
                                                                 const std::filesystem::path& key_path,
                                                                 std::string_view cert_name);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// A TLS server session over a connected socket. The handshake runs inside the first read. Reads
// wait at most until their deadline; writes wait on the peer as `watch` says: one whose peer
// takes nothing for the stall fails (http_mini::WritePacer).
// `shutdown()` on the descriptor from another thread ends a blocked read or write.
class TlsSession final : public http_mini::ByteStream {
 public:
  ~TlsSession() override;
  std::expected<size_t, std::string> read_some(char* out, size_t size, http_mini::Deadline deadline) override;
  std::expected<void, std::string> write_all(std::string_view bytes) override;
  // Sends the close_notify alert (best effort, bounded by the write stall); nothing before the
  // handshake finished.
  void close_notify();
  // Whether the handshake has finished (a reply can only be sent after it).
  bool handshake_done() const;

  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Wraps `fd` (not owned; switched to non-blocking) in a server session. Error: the TLS stack's
// text.
std::expected<std::unique_ptr<TlsSession>, std::string> accept_tls_session(const TlsServerContext& context, int fd,
                                                                            http_mini::WriteWatch watch = {});

}  // namespace kz::lan_access
