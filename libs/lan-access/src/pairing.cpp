/*
 * Makes and checks what is needed to pair a device: the six-digit code, the link, its QR picture,
 * and the form of the device's public key. PendingEnrollments keeps the open codes by enroll key;
 * add() opens an entry and redeem() uses it up, and both drop expired entries first under the same
 * lock. pairing_payload_json() feeds both the link and the enrollment JSON, so the two carry the
 * same fields.
 */
#include "lan-access/pairing.hpp"

#include <openssl/rand.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util-common/base64.hpp"
#include "util-common/id.hpp"
#include "util-common/text.hpp"

namespace kz::lan_access {

namespace {

// The position of a character is its six-bit value, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over and are padded with zero bits. For "foob" the last byte 0x62
  // splits into 24 and 32, giving "Yg" and then "==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) { return util::base64_decode(text); }

// Reads the bytes as one big-endian number and keeps its last six digits: 0xffffffff is 4294967295
// and gives "967295". The remainder has at most six digits, so the padding length cannot go below
// zero.
std::string pairing_code_from_bytes(const uint8_t bytes[4]) {
  const uint32_t value = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  std::string code = std::to_string(value % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

std::expected<std::string, std::string> new_pairing_code() {
  uint8_t bytes[4];
  // OpenSSL returns 1 on success; otherwise the buffer must not be used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("failed to generate pairing code"));
  return pairing_code_from_bytes(bytes);
}

std::expected<void, std::string> check_device_public_key(std::string_view public_key_b64) {
  auto key = base64_decode(public_key_b64);
  if (!key) return std::unexpected(std::string("device public key is not valid base64"));
  // 65 bytes are the 0x04 marker and two 32-byte coordinates. The length is tested first, so an
  // empty key is not indexed.
  if (key->size() != 65 || uint8_t((*key)[0]) != 0x04) {
    return std::unexpected(std::string("device public key must be a 65-byte uncompressed P-256 (SEC1) point"));
  }
  return {};
}

// The caller must hold mutex_. An entry is already gone at the exact moment it expires.
void PendingEnrollments::purge(uint64_t now_ms) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires_at_ms <= now_ms; });
}

void PendingEnrollments::add(const std::string& enroll_key, std::string code, uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  purge(now_ms);
  // Adding a key that is already open replaces its code, restarts its lifetime and clears its
  // count of wrong codes.
  entries_[enroll_key] = PendingEnrollment{std::move(code), now_ms + kEnrollmentLifetimeMs, 0};
}

std::expected<void, std::string> PendingEnrollments::redeem(std::string_view enroll_key, std::string_view code,
                                                            uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  purge(now_ms);
  auto it = entries_.find(enroll_key);
  // Unknown, expired, used and voided keys give the same message.
  if (it == entries_.end()) return std::unexpected(std::string(kEnrollmentExpiredMessage));
  if (!util::constant_time_eq(std::string_view(it->second.code), util::trim(code))) {
    // Counts this attempt before comparing, so the attempt that reaches the limit removes the
    // entry and still reports a mismatch.
    if (++it->second.wrong_codes >= kMaxWrongPairingCodes) entries_.erase(it);
    return std::unexpected(std::string(kPairingCodeMismatchMessage));
  }
  // Removed on success, so a code works once.
  entries_.erase(it);
  return {};
}

size_t PendingEnrollments::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string pairing_payload_json(const PairingPayload& p) {
  nlohmann::ordered_json out;
  out["host"] = p.host;
  out["port"] = p.port;
  out["certSha256"] = p.cert_sha256;
  out["enrollKey"] = p.enroll_key;
  out["pairingCode"] = p.pairing_code;
  out["serverName"] = p.server_name;
  // Invalid UTF-8, for instance in the server name, is replaced instead of making the dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pairing_link(std::string_view scheme, const PairingPayload& payload) {
  return std::string(scheme) + "://" + base64_encode(pairing_payload_json(payload));
}

std::expected<std::string, std::string> qr_svg(std::string_view text) {
  const std::string data(text);
  // Cleared so that a value left by an earlier call is not reported as the cause below.
  errno = 0;
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                                   QR_ECLEVEL_M);
  if (!code) return std::unexpected(std::string(errno ? std::strerror(errno) : "the text does not fit a QR code"));
  const int n = code->width;
  // Four light modules on each side form the quiet zone that readers need.
  const int side = n + 8;
  // Rounds up to reach at least 240 pixels: n = 21 gives side 29, s = 268 / 29 = 9 and 261 pixels.
  const int s = std::max(1, (240 + side - 1) / side);
  const int pixels = side * s;
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The lowest bit of a module byte is its colour, dark when set; the higher bits hold other
      // data.
      if (code->data[y * n + x] & 1) {
        path += "M" + std::to_string((x + 4) * s) + " " + std::to_string((y + 4) * s) + "h" + std::to_string(s) + "v" +
                std::to_string(s) + "h-" + std::to_string(s) + "z";
      }
    }
  }
  QRcode_free(code);
  const std::string size = std::to_string(pixels);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

nlohmann::ordered_json enrollment_qr_to_json(const EnrollmentQr& qr) {
  // Parsed back into the ordered type, so the payload keys keep their order and come before the
  // three added here.
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(pairing_payload_json(qr.payload));
  out["expiresAtMs"] = qr.expires_at_ms;
  out["pairingLink"] = qr.pairing_link;
  out["qrSvg"] = qr.qr_svg;
  return out;
}

}  // namespace kz::lan_access
