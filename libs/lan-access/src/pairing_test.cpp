/*
 * Tests the pairing helpers from single functions up to the finished QR picture. Codes, base64,
 * keys and JSON are compared with fixed texts, and the life of a pending enrollment is played
 * through with times passed in, so no test waits. The QR test checks the size of the picture and,
 * where the external tools are installed, reads the picture back to the link.
 */
#include "lan-access/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test-support/env.hpp"

namespace kz::lan_access {
namespace {

using ::testing::HasSubstr;
constexpr uint64_t kPairingT0 = 1'700'000'000'000;

TEST(Pairing, CodeIsSixDigitsWithLeadingZeros) {
  struct Case {
    uint8_t bytes[4];
    const char* code;
  };
  // The rows cover padding, the wrap at one million and the full 32-bit range: 4294967295 leaves
  // 967295, which a signed value would not give.
  const Case cases[] = {
      {{0, 0, 0, 0}, "000000"},
      {{0, 0, 0, 42}, "000042"},
      {{0, 0x01, 0x86, 0x9f}, "099999"},   // 99999
      {{0, 0x0f, 0x42, 0x40}, "000000"},   // 1000000
      {{0xff, 0xff, 0xff, 0xff}, "967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_code_from_bytes(c.bytes), c.code);
  // Random codes can be checked for shape only: six characters, digits throughout.
  for (int i = 0; i < 50; ++i) {
    auto code = new_pairing_code();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 6u);
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(Pairing, Base64IsStrict) {
  // Lengths 0 to 3 cover each kind of padding. The last input states its length because its zero
  // byte would otherwise end the string.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\x00\xff\x10", 3)}) {
    auto text = base64_encode(bytes);
    EXPECT_EQ(base64_decode(text), std::optional<std::string>(bytes)) << text;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // Besides wrong padding and foreign characters, "Zm9vYh==" is refused because its last character
  // has bits set that belong to no byte.
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9vYh==", "Zm=vYg==", "Zm9vYg=a", "****", "Zg"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Pairing, DevicePublicKeyChecks) {
  const std::string point = std::string(1, '\x04') + std::string(64, '\x11');
  EXPECT_TRUE(check_device_public_key(base64_encode(point)).has_value());
  struct Case {
    std::string key;
    const char* error;
  };
  // The second row has the right marker but is one byte short; the third has the right length but
  // another marker.
  const Case cases[] = {
      {"not base64!", "device public key is not valid base64"},
      {base64_encode(std::string(1, '\x04') + std::string(63, '\x11')), "device public key must be a 65-byte uncompressed P-256 (SEC1) point"},
      {base64_encode(std::string(1, '\x02') + std::string(64, '\x11')), "device public key must be a 65-byte uncompressed P-256 (SEC1) point"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_device_public_key(c.key).error(), c.error);
}

TEST(Pairing, PendingEnrollmentLifecycle) {
  PendingEnrollments pending;
  pending.add("k1", "012345", kPairingT0);
  // Wrong code: the entry stays; the right code (with white space) then works once.
  EXPECT_EQ(pending.redeem("k1", "999999", kPairingT0 + 1).error(), kPairingCodeMismatchMessage);
  // The earlier wrong code used up one attempt without closing the entry.
  EXPECT_TRUE(pending.redeem("k1", "  012345\n", kPairingT0 + 2).has_value());
  // Success removed the entry, so the same code is now answered like an expired one.
  EXPECT_EQ(pending.redeem("k1", "012345", kPairingT0 + 3).error(), kEnrollmentExpiredMessage);
  EXPECT_EQ(pending.redeem("unknown", "012345", kPairingT0).error(), kEnrollmentExpiredMessage);

  // Expiry at exactly five minutes.
  pending.add("k2", "111111", kPairingT0);
  // The end of the lifetime is already outside it.
  EXPECT_EQ(pending.redeem("k2", "111111", kPairingT0 + kEnrollmentLifetimeMs).error(), kEnrollmentExpiredMessage);

  // Five wrong codes void the key; the right one then finds nothing.
  pending.add("k3", "222222", kPairingT0);
  for (uint32_t i = 0; i < kMaxWrongPairingCodes; ++i) {
    // The last of these attempts also reports a mismatch, although it is the one that removes the
    // entry.
    EXPECT_EQ(pending.redeem("k3", "000000", kPairingT0 + i).error(), kPairingCodeMismatchMessage);
  }
  // Still well within the lifetime, so the entry can be gone only because of the wrong codes.
  EXPECT_EQ(pending.redeem("k3", "222222", kPairingT0 + 10).error(), kEnrollmentExpiredMessage);

  // Several windows at once; adding purges the expired ones.
  pending.add("a", "1", kPairingT0);
  pending.add("b", "2", kPairingT0 + 1);
  EXPECT_EQ(pending.size(), 2u);
  // One millisecond past the lifetime of "a" is the exact expiry of "b", so both are dropped and
  // "c" alone is left.
  pending.add("c", "3", kPairingT0 + kEnrollmentLifetimeMs + 1);
  EXPECT_EQ(pending.size(), 1u);
}

TEST(Pairing, PayloadAndLink) {
  // The quotes in the server name show that JSON escaping is applied.
  PairingPayload p{"192.168.1.20", 50123, std::string(64, 'a'), "k-e-y", "000123", "Anna's \"Mac\""};
  EXPECT_EQ(pairing_payload_json(p),
            R"({"host":"192.168.1.20","port":50123,"certSha256":")" + std::string(64, 'a') +
                R"(","enrollKey":"k-e-y","pairingCode":"000123","serverName":"Anna's \"Mac\""})");
  const std::string link = pairing_link("kelmozib-pair", p);
  ASSERT_TRUE(link.starts_with("kelmozib-pair://"));
  // 16 is the length of the scheme together with "://"; the rest must decode to the same payload
  // text.
  EXPECT_EQ(base64_decode(link.substr(16)), std::optional<std::string>(pairing_payload_json(p)));
}

// Returns what the command prints to standard output. If the command cannot be started the result
// is empty; its exit status is not reported.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(Pairing, QrSvgGeometryAndDecodesBackToTheLink) {
  PairingPayload p{"10.0.0.7", 41001, std::string(64, 'f'), "3b241101-e2bb-4255-8caa-4f3a1b2c3d4e", "007007", "Studio"};
  const std::string link = pairing_link("kelmozib-pair", p);
  auto svg = qr_svg(link);
  ASSERT_TRUE(svg.has_value()) << svg.error();
  // One light background and one dark path; the size is (n + 8) * s for s = ceil(240 / (n + 8)).
  EXPECT_THAT(*svg, HasSubstr("fill=\"#ffffff\""));
  EXPECT_THAT(*svg, HasSubstr("<path fill=\"#000000\""));
  // The first width in the text belongs to the svg element, ahead of the one on the background.
  // Skipping 7 characters lands on the digits, and the number ends at the closing quote.
  const auto at = svg->find("width=\"");
  const int pixels = std::stoi(svg->substr(at + 7));
  bool geometry = false;
  // QR codes have 21 to 177 modules a side in steps of 4. The size used depends on the length of
  // the link, so a match with any of them is accepted.
  for (int n = 21; n <= 177; n += 4) {
    const int side = n + 8;
    const int s = std::max(1, (240 + side - 1) / side);
    if (side * s == pixels) geometry = true;
  }
  EXPECT_TRUE(geometry) << pixels;

  // The geometry has been checked by this point, so a skip gives up only the reading back.
  if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") != 0) {
    GTEST_SKIP() << "rsvg-convert or zbarimg missing: the QR is not read back";
  }
  kz::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // converter opens it.
  std::ofstream(dir / "qr.svg") << *svg;
  const std::string png = (dir / "qr.png").string();
  ASSERT_EQ(std::system(("rsvg-convert -o '" + png + "' '" + (dir / "qr.svg").string() + "'").c_str()), 0);
  const std::string decoded = run("zbarimg --quiet --raw '" + png + "'");
  // The reader ends its output with a newline that is not part of the link.
  EXPECT_EQ(decoded, link + "\n");
}

TEST(Pairing, EnrollmentQrJsonKeys) {
  EnrollmentQr qr{{"h", 1, "f", "k", "000001", "s"}, kPairingT0 + kEnrollmentLifetimeMs, "kelmozib-pair://x", "<svg/>"};
  // The payload keys come first and the three added ones follow; the expiry is the start time plus
  // 300000 ms.
  EXPECT_EQ(enrollment_qr_to_json(qr).dump(),
            R"({"host":"h","port":1,"certSha256":"f","enrollKey":"k","pairingCode":"000001","serverName":"s","expiresAtMs":1700000300000,"pairingLink":"kelmozib-pair://x","qrSvg":"<svg/>"})");
}

}  // namespace
}  // namespace kz::lan_access
