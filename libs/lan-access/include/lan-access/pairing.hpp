// Pairing a phone: a one-time enroll key and a six-digit code, valid five minutes, carried to the
// phone in a pairing link drawn as a QR code; the phone answers with its P-256 public key.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kz::lan_access {

inline constexpr uint64_t kEnrollmentLifetimeMs = 300'000;
// Wrong codes an enroll key survives; the next wrong one voids it.
inline constexpr uint32_t kMaxWrongPairingCodes = 5;

inline constexpr std::string_view kEnrollmentExpiredMessage =
    "This pairing code has expired or was already used. Show a new one on this computer and try again.";
inline constexpr std::string_view kPairingCodeMismatchMessage =
    "The pairing code does not match. Show a new one on this computer and try again.";

// Strict standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Six decimal digits (leading zeros kept) from four random bytes read big-endian, modulo 10^6.
std::string pairing_code_from_bytes(const uint8_t bytes[4]);
// Draws the four bytes from the system's random source.
std::expected<std::string, std::string> new_pairing_code();

// The phone's key: Base64 of a 65-byte uncompressed SEC1 point (first byte 0x04).
std::expected<void, std::string> check_device_public_key(std::string_view public_key_b64);

struct PendingEnrollment {
  std::string code;
  uint64_t expires_at_ms = 0;
  uint32_t wrong_codes = 0;
};

class PendingEnrollments {
 public:
  // Drops expired entries and adds one.
  void add(const std::string& enroll_key, std::string code, uint64_t now_ms);
  // Uses the enroll key once when the trimmed code matches (constant-time compare). A wrong code
  // leaves the entry, until kMaxWrongPairingCodes wrong codes have voided it.
  std::expected<void, std::string> redeem(std::string_view enroll_key, std::string_view code, uint64_t now_ms);
  size_t size() const;

 private:
  void purge(uint64_t now_ms);
  mutable std::mutex mutex_;
  std::map<std::string, PendingEnrollment, std::less<>> entries_;
};

struct PairingPayload {
  std::string host;
  uint16_t port = 0;
  std::string cert_sha256;
  std::string enroll_key;
  std::string pairing_code;
  std::string server_name;
};

// Compact JSON, keys "host", "port", "certSha256", "enrollKey", "pairingCode", "serverName".
std::string pairing_payload_json(const PairingPayload& payload);
// scheme + "://" + Base64 of the payload JSON.
std::string pairing_link(std::string_view scheme, const PairingPayload& payload);

// The QR code of `text` (error correction M, smallest version) as an SVG document: a 4-module
// quiet zone, modules of max(1, ceil(240 / (n + 8))) pixels, one light background rectangle and
// one path of the dark modules. Error: the encoder's text.
std::expected<std::string, std::string> qr_svg(std::string_view text);

struct EnrollmentQr {
  PairingPayload payload;
  uint64_t expires_at_ms = 0;
  std::string pairing_link;
  std::string qr_svg;
};
// Keys of the payload, then "expiresAtMs", "pairingLink", "qrSvg".
nlohmann::ordered_json enrollment_qr_to_json(const EnrollmentQr& qr);

}  // namespace kz::lan_access
