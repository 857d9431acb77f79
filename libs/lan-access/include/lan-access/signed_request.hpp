// Signed requests of paired phones: every request carries the device id, a timestamp, a nonce
// and an ECDSA P-256 signature over method, target, timestamp, nonce and the body's SHA-256.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http-mini/http.hpp"
#include "lan-access/device_store.hpp"

namespace kz::lan_access {

inline constexpr std::string_view kSignatureAlgorithm = "ECDSA-P256-SHA256";
inline constexpr int64_t kFreshnessWindowSeconds = 300;
inline constexpr uint64_t kNonceLifetimeMs = 600'000;

// The five lines joined by "\n": method, target, timestamp, nonce, hex SHA-256 of the body.
std::string canonical_message(const http_mini::HttpRequest& request, std::string_view timestamp, std::string_view nonce);

// ECDSA-SHA256 over `message` with a 65-byte uncompressed P-256 point; `der_signature` is the
// ASN.1 SEQUENCE of r and s. False for an invalid point or signature.
bool verify_p256_signature(std::string_view public_point, std::string_view message, std::string_view der_signature);

// A signed decimal integer with an optional sign, digits only (after trimming).
std::optional<int64_t> parse_request_timestamp(std::string_view text);

// Nonces seen within their lifetime.
class NonceStore {
 public:
  // Drops expired entries; false when the nonce is held, else records it until now + lifetime.
  bool record(const std::string& nonce, uint64_t now_ms);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> expires_;
};

// The device a request is signed by, as it stood before this request, or nothing. A fresh request
// of a trusted device records its nonce before its signature is checked, so a request with a bad
// signature uses up its nonce as well. A success records the device's last-seen time.
std::optional<TrustedDevice> authenticate_request(DeviceStore& devices, NonceStore& nonces,
                                                  const http_mini::HttpRequest& request, uint64_t now_ms);

}  // namespace kz::lan_access
