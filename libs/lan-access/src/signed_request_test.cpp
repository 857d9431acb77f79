/*
 * Tests request signing from both ends: signed_request plays the phone and signs with a
 * TestPhoneKey, and authenticate_request checks the result against the stores of a Fixture. Time
 * is passed in as a number, so the freshness limits and replays are tested without waiting. Each
 * request test builds its own Fixture, with a registry in a temporary directory, two enrolled keys
 * and an empty nonce store; within one test the nonces add up, so the order of its calls matters.
 * Smaller tests cover the canonical text, the timestamp grammar and the bare signature check.
 */
#include "lan-access/signed_request.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "lan-access/pairing.hpp"
#include "test-support/env.hpp"
#include "test_phone.hpp"

namespace kz::lan_access {
namespace {

using kz::testing::TempDir;
using testing::TestPhoneKey;
namespace fs = std::filesystem;

// The extra 500 ms exercise the division: 1'700'000'000'500 / 1000 drops to 1'700'000'000, which
// is kNowS.
constexpr uint64_t kNowMs = 1'700'000'000'500;
constexpr int64_t kNowS = 1'700'000'000;

// Hashes on its own instead of calling sha256_hex, so a mistake there would break the signatures
// here rather than cancel out. The high four bits come first: 0xe3 gives "e3".
std::string hex_sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What a phone sends, signed over its own rendering of the five lines.
http_mini::HttpRequest signed_request(const TestPhoneKey& key, const std::string& device_id, std::string method,
                                      std::string target, std::string body, std::string timestamp, std::string nonce) {
  http_mini::HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  // The method, target and body were moved from above, so the text must be built from the fields
  // of r; the parameters no longer hold them.
  const std::string message = r.method + "\n" + r.target + "\n" + timestamp + "\n" + nonce + "\n" + hex_sha256(r.body);
  r.headers = {{"x-device-id", device_id},
               {"x-timestamp", timestamp},
               {"x-nonce", nonce},
               {"x-sig-alg", "ECDSA-P256-SHA256"},
               {"x-signature", base64_encode(key.sign(message))}};
  return r;
}

struct Fixture {
  // dir stands before store because members are built in order and the store's path lies inside
  // it; it is also destroyed after the store.
  TempDir dir;
  TestPhoneKey key;
  TestPhoneKey other_key;
  DeviceStore store{dir / "lan_devices.json", {}};
  NonceStore nonces;
  std::string id;
  std::string other_id;
  Fixture() {
    // Enrolling two minutes before kNowMs leaves room for the last-seen time to move, which
    // SuccessRecordsLastSeen checks.
    id = store.enroll("phone", base64_encode(key.public_point()), kNowMs - 120'000)->device_id;
    other_id = store.enroll("other", base64_encode(other_key.public_point()), kNowMs - 120'000)->device_id;
  }
};

TEST(SignedRequest, CanonicalMessageIsFiveLines) {
  http_mini::HttpRequest r{"POST", "/library/media?session=x&offset=40", {}, ""};
  // The leading plus must survive as sent. With an empty body the fifth line is the SHA-256 of no
  // bytes, and no newline follows it.
  EXPECT_EQ(canonical_message(r, "+17", "n-1"),
            "POST\n/library/media?session=x&offset=40\n+17\nn-1\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SignedRequest, TimestampGrammar) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // The two ends of int64_t are covered: 9223372036854775807 and -9223372036854775808 parse, while
  // one more than the maximum is refused.
  const Case cases[] = {{"17", 17},           {" 17 ", 17},      {"+17", 17},  {"-17", -17},
                        {"1.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1e3", std::nullopt},
                        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
                        {"9223372036854775808", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_request_timestamp(c.text), c.value) << c.text;
}

TEST(SignedRequest, ChecksTable) {
  Fixture f;
  const std::string ts = std::to_string(kNowS);
  int nonce_counter = 0;
  // A new nonce per request keeps one case from failing as a replay of another.
  auto fresh = [&] { return "nonce-" + std::to_string(++nonce_counter); };
  auto valid = [&] { return signed_request(f.key, f.id, "POST", "/media/5/stream?x=1", "{\"a\":1}", ts, fresh()); };

  struct Case {
    const char* what;
    std::function<http_mini::HttpRequest()> make;
    bool passes;
  };
  // The requests are built when the loop calls the lambdas. A change made after signing leaves the
  // old signature in place: in the body {"a":1}, index 2 turns a into b, so the hash line no
  // longer matches.
  const std::vector<Case> cases = {
      {"valid", valid, true},
      {"timestamp +300 s", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS + 300), fresh()); }, true},
      {"timestamp -300 s", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS - 300), fresh()); }, true},
      {"timestamp +301 s", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS + 301), fresh()); }, false},
      {"timestamp -301 s", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS - 301), fresh()); }, false},
      {"timestamp with a fraction", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", ts + ".5", fresh()); }, false},
      {"lower-case algorithm", [&] { auto r = valid(); r.headers["x-sig-alg"] = "ecdsa-p256-sha256"; return r; }, false},
      {"blank nonce", [&] { return signed_request(f.key, f.id, "GET", "/sessions", "", ts, "   "); }, false},
      {"body changed", [&] { auto r = valid(); r.body[2] = 'b'; return r; }, false},
      {"query changed", [&] { auto r = valid(); r.target.back() = '2'; return r; }, false},
      {"method changed", [&] { auto r = valid(); r.method = "PUT"; return r; }, false},
      {"forged signature", [&] { auto r = valid(); r.headers["x-signature"] = base64_encode(std::string(70, '\x30')); return r; }, false},
      {"signature not base64", [&] { auto r = valid(); r.headers["x-signature"] = "%%%"; return r; }, false},
      {"another device's key", [&] { return signed_request(f.other_key, f.id, "GET", "/sessions", "", ts, fresh()); }, false},
      {"unknown device", [&] { return signed_request(f.key, "no-such-device", "GET", "/sessions", "", ts, fresh()); }, false},
      {"missing header", [&] { auto r = valid(); r.headers.erase("x-nonce"); return r; }, false},
  };
  for (const auto& c : cases) {
    // The time stays at kNowMs for the whole table, so no nonce expires between cases and the
    // final count holds.
    auto device = authenticate_request(f.store, f.nonces, c.make(), kNowMs);
    EXPECT_EQ(device.has_value(), c.passes) << c.what;
    if (device) {
      EXPECT_EQ(device->device_id, f.id) << c.what;
    }
  }
  // The nonce of every fresh request of a trusted device is used up, whatever its signature: the
  // three accepted ones and the six whose signature fails. Requests refused before (unknown device,
  // missing header, stale or malformed timestamp, blank nonce, wrong algorithm) record nothing.
  EXPECT_EQ(f.nonces.size(), 9u);
}

// A request whose signature fails uses up its nonce: the same nonce correctly signed is refused
// afterwards, as a replay, while a new nonce passes.
TEST(SignedRequest, BadSignatureUsesUpItsNonce) {
  Fixture f;
  const std::string ts = std::to_string(kNowS);
  struct Case {
    const char* what;
    // Takes the nonce from the loop, so the spoiled request and the correct one after it share it.
    std::function<http_mini::HttpRequest(const std::string& nonce)> spoil;
  };
  const std::vector<Case> cases = {
      {"forged signature",
       [&](const std::string& n) {
         auto r = signed_request(f.key, f.id, "GET", "/sessions", "", ts, n);
         // Seventy bytes of 0x30 are encoded as proper base64, so the refusal comes from the
         // signature check and not from decoding.
         r.headers["x-signature"] = base64_encode(std::string(70, '\x30'));
         return r;
       }},
      {"signature not base64",
       [&](const std::string& n) {
         auto r = signed_request(f.key, f.id, "GET", "/sessions", "", ts, n);
         r.headers["x-signature"] = "%%%";
         return r;
       }},
      {"another device's key", [&](const std::string& n) { return signed_request(f.other_key, f.id, "GET", "/sessions", "", ts, n); }},
      {"body changed after signing",
       [&](const std::string& n) {
         auto r = signed_request(f.key, f.id, "POST", "/sessions", "{}", ts, n);
         r.body = "{ }";
         return r;
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string nonce = "spent-" + std::to_string(++i);
    EXPECT_FALSE(authenticate_request(f.store, f.nonces, c.spoil(nonce), kNowMs).has_value()) << c.what;
    const auto good = signed_request(f.key, f.id, "GET", "/sessions", "", ts, nonce);
    // One second later the timestamp is still well within the 300 s window and the signature is
    // right, so the spent nonce is the one reason left to refuse.
    EXPECT_FALSE(authenticate_request(f.store, f.nonces, good, kNowMs + 1000).has_value()) << c.what << ": replay passed";
    const auto fresh = signed_request(f.key, f.id, "GET", "/sessions", "", ts, nonce + "-new");
    EXPECT_TRUE(authenticate_request(f.store, f.nonces, fresh, kNowMs + 1000).has_value()) << c.what;
  }
  // A stale request never reaches the nonce store: its nonce stays free.
  const auto stale = signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS - 301), "kept");
  EXPECT_FALSE(authenticate_request(f.store, f.nonces, stale, kNowMs).has_value());
  EXPECT_TRUE(authenticate_request(f.store, f.nonces, signed_request(f.key, f.id, "GET", "/sessions", "", ts, "kept"), kNowMs)
                  .has_value());
}

TEST(SignedRequest, ReplayRevokeAndReEnroll) {
  Fixture f;
  const auto request = signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS), "once");
  ASSERT_TRUE(authenticate_request(f.store, f.nonces, request, kNowMs).has_value());
  EXPECT_FALSE(authenticate_request(f.store, f.nonces, request, kNowMs + 1000).has_value()) << "replayed";

  // The nonce is free again only once it expired.
  const auto later = signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS + 200), "once");
  // The timestamp is 200 s later too and so equals the current second; the refusal shows that the
  // nonce outlives 200 s.
  EXPECT_FALSE(authenticate_request(f.store, f.nonces, later, kNowMs + 200'000).has_value());

  ASSERT_TRUE(f.store.revoke(f.id).value());
  const auto after_revoke = signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS), "r1");
  // A revoked device is refused at the lookup, before the nonce is recorded, so the very same
  // request can pass below.
  EXPECT_FALSE(authenticate_request(f.store, f.nonces, after_revoke, kNowMs).has_value());
  ASSERT_TRUE(f.store.enroll("again", base64_encode(f.key.public_point()), kNowMs).has_value());
  // The request still names f.id, so enrolling the same public key again must lead back to that
  // id.
  EXPECT_TRUE(authenticate_request(f.store, f.nonces, after_revoke, kNowMs).has_value());
}

TEST(SignedRequest, SuccessRecordsLastSeen) {
  Fixture f;
  const auto request = signed_request(f.key, f.id, "GET", "/sessions", "", std::to_string(kNowS), "seen");
  auto device = authenticate_request(f.store, f.nonces, request, kNowMs);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->last_seen_ms, kNowMs - 120'000);  // as it stood before this request
  EXPECT_EQ(f.store.find(f.id)->last_seen_ms, kNowMs);
  // Two minutes after the stored time: written to the file too.
  auto stored = load_device_registry(f.dir / "lan_devices.json");
  auto it = std::find_if(stored.begin(), stored.end(), [&](auto& d) { return d.device_id == f.id; });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->last_seen_ms, kNowMs);
}

TEST(SignedRequest, VerifyRefusesPointsOffTheCurve) {
  TestPhoneKey key;
  std::string point = key.public_point();
  const std::string sig = key.sign("m");
  EXPECT_TRUE(verify_p256_signature(point, "m", sig));
  // Byte 40 lies in y, which takes bytes 33 to 64. For one x only y and p - y are on the curve,
  // and flipping this bit never turns one into the other.
  point[40] ^= 1;
  EXPECT_FALSE(verify_p256_signature(point, "m", sig));
  // Length and leading 0x04 are right here, so the refusal comes from decoding the point.
  EXPECT_FALSE(verify_p256_signature(std::string(65, '\x04'), "m", sig));
  EXPECT_FALSE(verify_p256_signature(key.public_point(), "m", "not der"));
}

}  // namespace
}  // namespace kz::lan_access
