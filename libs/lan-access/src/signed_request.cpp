/*
 * Decides whether an HTTP request comes from an enrolled device: authenticate_request looks the
 * device up, checks the timestamp and nonce, rebuilds the signed text and verifies the ECDSA
 * signature with the device's stored key. The checks run from the device lookup to the signature,
 * and the first that fails ends the call with nullopt. Two stores carry state between requests:
 * the NonceStore, under its own mutex, remembers nonces until they expire, and the DeviceStore
 * gets a new last-seen time after success.
 */
#include "lan-access/signed_request.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <charconv>
#include <cstdlib>

#include "lan-access/pairing.hpp"
#include "lan-access/tls_identity.hpp"
#include "util-common/text.hpp"

namespace kz::lan_access {

namespace {

// Null means the header is absent, which differs from an empty value. The pointer leads into the
// request, so it holds only while the request's headers stay unchanged.
const std::string* header(const http_mini::HttpRequest& request, const char* name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? nullptr : &it->second;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::string canonical_message(const http_mini::HttpRequest& request, std::string_view timestamp, std::string_view nonce) {
  std::string message;
  // 68 is the 64 hex digits of the SHA-256 plus the four newlines.
  message.reserve(request.method.size() + request.target.size() + timestamp.size() + nonce.size() + 68);
  message.append(request.method).append("\n");
  message.append(request.target).append("\n");
  message.append(timestamp).append("\n");
  message.append(nonce).append("\n");
  message.append(sha256_hex(request.body));
  return message;
}

bool verify_p256_signature(std::string_view public_point, std::string_view message, std::string_view der_signature) {
  // An uncompressed P-256 point is the byte 0x04, then 32 bytes of x and 32 of y, 65 in all.
  if (public_point.size() != 65 || static_cast<uint8_t>(public_point[0]) != 0x04) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!from || EVP_PKEY_fromdata_init(from.get()) != 1) return false;
  char group[] = "P-256";
  // The parameters point at group and public_point without copying them, so both must live until
  // EVP_PKEY_fromdata returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(public_point.data()),
                                        public_point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  // Decoding the point checks that it lies on the curve.
  if (EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1) return false;
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                                  der_signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  // A mismatch gives 0 and a malformed signature may give a negative value, so only exactly 1
  // counts as verified.
  return ok == 1;
}

std::optional<int64_t> parse_request_timestamp(std::string_view text) {
  text = util::trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // With the sign already removed, a second one fails here, as in "+-1".
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The magnitude, then the sign: INT64_MIN has no positive counterpart.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // For -9223372036854775808 the magnitude is 2^63; 0 - 2^63 wraps to 2^63 in uint64_t, and the
  // cast makes that INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool NonceStore::record(const std::string& nonce, uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  // Expired entries go first, so a nonce whose time has come (expiry equal to now counts) can be
  // recorded again in this same call.
  std::erase_if(expires_, [&](const auto& entry) { return entry.second <= now_ms; });
  // emplace leaves an existing entry alone: a repeated nonce gives false and keeps its first
  // expiry.
  return expires_.emplace(nonce, now_ms + kNonceLifetimeMs).second;
}

size_t NonceStore::size() const {
  std::lock_guard lock(mutex_);
  return expires_.size();
}

std::optional<TrustedDevice> authenticate_request(DeviceStore& devices, NonceStore& nonces,
                                                  const http_mini::HttpRequest& request, uint64_t now_ms) {
  const std::string* device_id = header(request, "x-device-id");
  if (!device_id) return std::nullopt;
  auto device = devices.find_trusted(*device_id);
  if (!device) return std::nullopt;
  const std::string* timestamp = header(request, "x-timestamp");
  const std::string* nonce = header(request, "x-nonce");
  const std::string* algorithm = header(request, "x-sig-alg");
  const std::string* signature = header(request, "x-signature");
  if (!timestamp || !nonce || !algorithm || !signature) return std::nullopt;
  if (*algorithm != kSignatureAlgorithm) return std::nullopt;
  auto seconds = parse_request_timestamp(*timestamp);
  if (!seconds) return std::nullopt;
  const int64_t now_seconds = static_cast<int64_t>(now_ms / 1000);
  // |now - t| > window, computed without overflow for any t.
  const bool stale = *seconds < now_seconds ? static_cast<uint64_t>(now_seconds) - static_cast<uint64_t>(*seconds) >
                                                  static_cast<uint64_t>(kFreshnessWindowSeconds)
                                            : static_cast<uint64_t>(*seconds) - static_cast<uint64_t>(now_seconds) >
                                                  static_cast<uint64_t>(kFreshnessWindowSeconds);
  if (stale) return std::nullopt;
  if (util::trim(*nonce).empty()) return std::nullopt;
  // The nonce is used up before the signature is checked: a request whose signature fails spends
  // it too, so no copy of it, however it is signed, passes later.
  if (!nonces.record(*nonce, now_ms)) return std::nullopt;
  // The timestamp goes in as the text received, not as the parsed number: a device that sent "+17"
  // signed "+17".
  const std::string message = canonical_message(request, *timestamp, *nonce);
  auto point = base64_decode(device->public_key_b64);
  if (!point) return std::nullopt;
  auto der = base64_decode(*signature);
  if (!der) return std::nullopt;
  if (!verify_p256_signature(*point, message, *der)) return std::nullopt;
  // Reached only with a verified signature, so a failed request cannot move the last-seen time.
  // The returned device was fetched earlier and still holds the previous one.
  devices.touch(device->device_id, now_ms);
  return device;
}

}  // namespace kz::lan_access
