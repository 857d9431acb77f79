/*
 * Sets up and runs the TLS side of the LAN server with OpenSSL. load_lan_tls_material reads the
 * certificate and key from disk or generates a self-signed pair, builds one server context from
 * them and returns it with the certificate's fingerprint. accept_tls_session then wraps a
 * connected socket in a TlsSession; it only prepares the session, and the handshake runs inside
 * the first read or write. The socket is non-blocking, so OpenSSL reports what it waits for: reads
 * then poll until a deadline, while writes and the closing alert wait through the WritePacer.
 */
#include "lan-access/tls_identity.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "http-mini/sigpipe_guard.hpp"
#include "fs-support/file.hpp"
#include "fs-support/private_files.hpp"
#include "fs-support/write_gate.hpp"
#include "observability/log.hpp"
#include "util-common/id.hpp"

namespace kz::lan_access {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTlsTarget = "lan_access::tls";
constexpr const char* kSubjectName = "KelmoZib LAN server";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

// The text of the oldest queued OpenSSL error (the queue is cleared).
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

std::expected<std::string, std::string> der_of(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return std::unexpected(openssl_error("encode certificate"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::expected<std::string, std::string> pkcs8_of(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return std::unexpected(openssl_error("encode private key"));
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) return std::unexpected(openssl_error("encode private key"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // Zeroes the buffer before freeing it, since it holds the private key; der_of needs no such step
  // for a public certificate.
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

void wipe(std::string& secret) {
  // The bytes are overwritten before clear(), which only resets the length and would leave the key
  // in memory; a plain memset could be optimised away.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

class TlsServerContext {
 public:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  // The context is owned here, which is why copying is deleted: two copies would free it twice.
  // Sessions made from it hold their own OpenSSL reference.
  ~TlsServerContext() { SSL_CTX_free(ctx_); }
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

GeneratedIdentity::~GeneratedIdentity() { wipe(private_key_pkcs8_der); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<GeneratedIdentity, std::string> generate_self_signed_identity(std::string_view cert_name) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("generate key"));
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("allocate certificate"));
  // From here ok is passed through the steps: after one fails the later ones are skipped, and a
  // single exit below reports the OpenSSL error.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1;

  // A random positive 64-bit serial number.
  unsigned char serial_bytes[8];
  if (ok) ok = RAND_bytes(serial_bytes, sizeof serial_bytes) == 1;
  // Clearing the top bit, 0xff to 0x7f for example, keeps the DER integer within eight bytes, with
  // no leading zero byte.
  serial_bytes[0] &= 0x7f;
  if (ok) {
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
  }
  // Dates before 2050 are UTCTime, later ones GeneralizedTime; this call picks the right form.
  if (ok) ok = ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1;
  if (ok) ok = ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kSubjectName), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1;
  }
  if (ok) ok = X509_set_pubkey(cert.get(), key.get()) == 1;
  if (ok) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ok = names && dns && text && ASN1_STRING_set(text, cert_name.data(), static_cast<int>(cert_name.size())) == 1;
    if (ok) {
      GENERAL_NAME_set0_value(dns, GEN_DNS, text);
      // dns owns text now, and after the push below names owns dns. Nulling each handed-over
      // pointer keeps the three frees at the end from releasing it twice, whichever step failed.
      text = nullptr;
      ok = sk_GENERAL_NAME_push(names, dns) > 0;
      if (ok) dns = nullptr;
    }
    if (ok) ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(dns);
    GENERAL_NAMES_free(names);
  }
  // Signing comes last because the signature covers the fields and the extension set above; the
  // result is the signature's length, so success is greater than 0.
  if (ok) ok = X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(openssl_error("build certificate"));

  auto der = der_of(cert.get());
  if (!der) return std::unexpected(der.error());
  auto pkcs8 = pkcs8_of(key.get());
  if (!pkcs8) return std::unexpected(pkcs8.error());
  GeneratedIdentity identity;
  identity.certificate_der = std::move(*der);
  identity.private_key_pkcs8_der = std::move(*pkcs8);
  return identity;
}

namespace {

std::expected<std::shared_ptr<const TlsServerContext>, std::string> build_server_context(std::string_view cert_der,
                                                                                       std::string_view key_der) {
  auto fail = [](std::string_view what) { return std::unexpected("TLS server configuration (OpenSSL): " + openssl_error(what)); };
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return fail("create context");
  auto context = std::make_shared<TlsServerContext>(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return fail("protocol versions");
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // No renegotiation, and no resumption: with the cache off and tickets disabled, a new connection
  // makes a full handshake.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(raw, 0);
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(cert_der.data());
  if (SSL_CTX_use_certificate_ASN1(raw, static_cast<int>(cert_der.size()), cert_bytes) != 1) return fail("certificate");
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  // The parser moves key_bytes forward, so it gets a pointer of its own; key_der is left as it
  // was.
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size())));
  if (!key) return fail("private key");
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) return fail("private key");
  if (SSL_CTX_check_private_key(raw) != 1) return fail("key does not match certificate");
  return std::shared_ptr<const TlsServerContext>(std::move(context));
}

}  // namespace

std::expected<LanTlsMaterial, std::string> load_lan_tls_material(const fs::path& cert_path, const fs::path& key_path,
                                                                 std::string_view cert_name) {
  std::error_code ec;
  // One file cannot be used without the other, so a missing half leads to a new pair meant to
  // replace both.
  const bool both = fs::exists(cert_path, ec) && fs::exists(key_path, ec);
  std::string cert_der;
  std::string key_der;
  if (both) {
    struct stat st {};
    // 077 covers the group and other bits: 0644 & 077 is 044 and gets restricted, 0600 gives 0. A
    // failure is logged and the key is still used.
    if (::stat(key_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      if (auto fixed = fs_support::make_private(key_path, fs_support::PrivateKind::File); !fixed) {
        KZ_WARN(kTlsTarget, "[tls] could not restrict LAN TLS key permissions: {}", fixed.error().message());
      }
    }
    auto cert = fs_support::read_file_to_string(cert_path);
    // A file that exists but cannot be read is an error, not a reason to generate: a new
    // certificate would change the fingerprint.
    if (!cert) return std::unexpected("read LAN cert: " + cert.error().message());
    auto key = fs_support::read_file_to_string(key_path);
    if (!key) return std::unexpected("read LAN key: " + key.error().message());
    cert_der = std::move(*cert);
    key_der = std::move(*key);
  } else {
    auto generated = generate_self_signed_identity(cert_name);
    if (!generated) return std::unexpected("generate self-signed cert: " + generated.error());
    cert_der = generated->certificate_der;
    key_der = generated->private_key_pkcs8_der;
    // The key goes first, and the certificate only if that worked. Starting with no files, a stop
    // in between leaves one missing, and the next load generates a new pair. A failed write is
    // only logged, as the identity in memory still serves this run.
    auto stored = fs_support::write_file_atomic(key_path, key_der);
    if (stored) stored = fs_support::gate_write_creating_parent(cert_path, cert_der);
    if (!stored) KZ_WARN(kTlsTarget, "[tls] failed to persist LAN TLS material: {}", stored.error().message());
  }
  auto context = build_server_context(cert_der, key_der);
  // Wiped before the error check, so these key bytes are cleared on both paths; the context holds
  // its own parsed key.
  wipe(key_der);
  if (!context) return std::unexpected(context.error());
  LanTlsMaterial material;
  material.context = std::move(*context);
  material.fingerprint_sha256 = sha256_hex(cert_der);
  material.certificate_der = std::move(cert_der);
  return material;
}

// ---- the session ----

struct TlsSession::Impl {
  SslPtr ssl;
  // Not owned: SSL_set_fd leaves the socket open when the SSL object is freed, so closing it is up
  // to the caller.
  int fd = -1;
  std::unique_ptr<http_mini::WritePacer> pacer;  // how writes wait on the peer

  // Before waiting for the peer, what it sent so far is acknowledged at once rather than after
  // the kernel's delayed-acknowledgement pause: a client that writes its request right behind
  // its last handshake flight (Nagle holding it until that flight is acknowledged) would
  // otherwise wait about 40 ms on every connection. Not a TCP socket: nothing to do.
  void acknowledge_now() const {
    // Linux does not keep this option set for good, so it is renewed before each poll for input.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // Waits for the descriptor; false when the deadline passed or the wait failed.
  bool wait(short events, std::optional<std::chrono::steady_clock::time_point> deadline, std::string& error) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          error = "timed out";
          return false;
        }
        // The count is truncated to whole milliseconds, so 5.7 ms left becomes 5 and polls for 6,
        // not waking just short of the deadline. The cap, about 12 days, keeps the value within an
        // int, and the loop waits again after it.
        timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      }
      if (events & POLLIN) acknowledge_now();
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        return false;
      }
      if (n == 0) continue;  // re-checks the deadline
      return true;          // readable, writable, or an error/hang-up the next call reports
    }
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

// Returns as soon as some bytes are there; 0 means the peer ended the stream. The deadline is a
// point in time, so the waits of one call share it, including those of a handshake that runs here.
std::expected<size_t, std::string> TlsSession::read_some(char* out, size_t size, http_mini::Deadline deadline) {
  http_mini::SigpipeGuard no_sigpipe;  // a read may write (handshake, alerts)
  for (;;) {
    size_t got = 0;
    // SSL_get_error looks at the thread's error queue, so an old entry would make a simple wait
    // look like a failure.
    ERR_clear_error();
    int r = SSL_read_ex(impl_->ssl.get(), out, size, &got);
    if (r == 1) return got;
    int error = SSL_get_error(impl_->ssl.get(), r);
    std::string why;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ) {
      if (!impl_->wait(POLLIN, deadline, why)) return std::unexpected(why);
      continue;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      if (!impl_->wait(POLLOUT, deadline, why)) return std::unexpected(why);
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // The peer closed the socket without close_notify: the end of the stream.
      if (errno == 0) return 0;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(openssl_error("TLS read failed"));
  }
}

std::expected<void, std::string> TlsSession::write_all(std::string_view bytes) {
  http_mini::SigpipeGuard no_sigpipe;
  while (!bytes.empty()) {
    size_t wrote = 0;
    ERR_clear_error();
    // OpenSSL wants a write that had to wait repeated with the same data; bytes only moves on
    // after success, so the retry meets that.
    int r = SSL_write_ex(impl_->ssl.get(), bytes.data(), bytes.size(), &wrote);
    if (r == 1) {
      if (wrote == 0) return std::unexpected(std::string("write zero"));
      bytes.remove_prefix(wrote);
      continue;
    }
    int error = SSL_get_error(impl_->ssl.get(), r);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      if (auto waited = impl_->pacer->wait(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN); !waited) {
        return std::unexpected(waited.error());
      }
      continue;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(openssl_error("TLS write failed"));
  }
  return {};
}

bool TlsSession::handshake_done() const { return SSL_is_init_finished(impl_->ssl.get()) == 1; }

void TlsSession::close_notify() {
  // Before the handshake is finished there is no session to close, and SSL_shutdown would fail.
  if (!handshake_done()) return;
  http_mini::SigpipeGuard no_sigpipe;
  for (int round = 0; round < 4; ++round) {
    ERR_clear_error();
    int r = SSL_shutdown(impl_->ssl.get());
    if (r != 0 && r != -1) return;  // 1: done
    if (r == 0) return;             // our alert is out; we do not wait for the peer's
    int error = SSL_get_error(impl_->ssl.get(), r);
    // Only a full send buffer is worth another try, and the loop allows at most four.
    if (error == SSL_ERROR_WANT_WRITE && impl_->pacer->wait(POLLOUT)) continue;
    return;
  }
}

std::expected<std::unique_ptr<TlsSession>, std::string> accept_tls_session(const TlsServerContext& context, int fd,
                                                                            http_mini::WriteWatch watch) {
  int flags = ::fcntl(fd, F_GETFL);
  // The wait loops depend on this: on a blocking socket OpenSSL would block inside a call, past
  // any deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(std::string(std::strerror(errno)));
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl) return std::unexpected(openssl_error("create TLS session"));
  if (SSL_set_fd(ssl.get(), fd) != 1) return std::unexpected(openssl_error("attach TLS session"));
  // Only sets the server role; no bytes are exchanged yet, so a returned session may still fail
  // its handshake in the first read_some or write_all.
  SSL_set_accept_state(ssl.get());
  auto impl = std::make_unique<TlsSession::Impl>();
  impl->ssl = std::move(ssl);
  impl->fd = fd;
  impl->pacer = std::make_unique<http_mini::WritePacer>(fd, std::move(watch));
  return std::make_unique<TlsSession>(std::move(impl));
}

}  // namespace kz::lan_access
