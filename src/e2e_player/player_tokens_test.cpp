/*
 * Exercises the token registry through its public methods, with a clock the tests set by hand so
 * that expiry needs no waiting. Most cases issue a token, then change its text, the clock or its
 * revocation state and check whether verify still accepts it. Separate registries stand for
 * separate keys, which shows that a token is bound to the registry that issued it.
 */
#include "e2e_player/player_tokens.hpp"

#include <atomic>

#include <gtest/gtest.h>

namespace kz::e2e_player {
namespace {

constexpr uint64_t kNow = 1'700'000'000'000;

// The clock lambda shares ownership of the atomic, so storing to now moves the registry's time at
// once. now must stay declared before registry, whose initializer captures it.
struct Fixture {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(kNow);
  PlayerTokenRegistryPtr registry = *PlayerTokenRegistry::create([now = now] { return now->load(); });
};

// Rewrites one "."-separated part of a token.
std::string with_part(const std::string& token, size_t index, std::string_view replacement) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t dot = token.find('.', begin);
    parts.push_back(token.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin));
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  // index must be below the number of parts. Replacing part 1 of "a.s1.5.ff" with "" gives
  // "a..5.ff": the dots stay, so verify still sees four parts.
  parts[index] = replacement;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

TEST(PlayerTokens, IssuedTokenHasItsShapeAndClaims) {
  Fixture f;
  auto token = f.registry->issue("stream-a", "session-1", kNow + 5000);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->starts_with("stream-a.session-1.1700000005000."));
  // SHA-256 gives 32 bytes, hence 64 hex digits after the last dot.
  EXPECT_EQ(token->size(), std::string("stream-a.session-1.1700000005000.").size() + 64);
  EXPECT_EQ(token->find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(f.registry->verify("stream-a", *token), (PlayerTokenClaims{"stream-a", "session-1", kNow + 5000}));
}

// The key is drawn with the first use, and once: a registry that only ever checked refuses
// another's token, then issues tokens it accepts, under the same key from then on.
TEST(PlayerTokens, KeyDrawnOnFirstUseAndKept) {
  Fixture f;
  Fixture other;
  const std::string foreign = *other.registry->issue("stream-a", "session-1", kNow + 5000);
  // This check is the first use of f's key, so the draw happens in verify here and the later issue
  // must reuse it.
  EXPECT_EQ(f.registry->verify("stream-a", foreign), std::nullopt);
  const std::string first = *f.registry->issue("stream-a", "session-1", kNow + 5000);
  EXPECT_NE(first, foreign);
  // Nothing random enters a token besides the key, so equal inputs repeat the text exactly; a
  // second draw would change the MAC.
  EXPECT_EQ(*f.registry->issue("stream-a", "session-1", kNow + 5000), first);
  EXPECT_EQ(f.registry->verify("stream-a", first), (PlayerTokenClaims{"stream-a", "session-1", kNow + 5000}));
  EXPECT_EQ(other.registry->verify("stream-a", first), std::nullopt);
}

TEST(PlayerTokens, RefusalsAsATable) {
  Fixture f;
  const std::string good = *f.registry->issue("stream-a", "session-1", kNow + 5000);
  std::string upper_mac = good;
  for (size_t i = upper_mac.rfind('.') + 1; i < upper_mac.size(); ++i) upper_mac[i] = static_cast<char>(std::toupper(upper_mac[i]));
  // Sharing f's clock leaves the key and the records as the only differences, so expiry cannot
  // explain the refusal.
  auto other_registry = *PlayerTokenRegistry::create([now = f.now] { return now->load(); });
  const std::string foreign = *other_registry->issue("stream-a", "session-1", kNow + 5000);

  struct Case {
    const char* name;
    std::string stream;
    std::string token;
  };
  // Rows fail at different stages. The overflowing expiry is 2^64 and does not parse; the altered
  // expiry parses but no longer fits its MAC; the plus form parses to the signed number, passes
  // the MAC and is refused only because the map holds no such text.
  const Case cases[] = {
      {"other stream", "stream-b", good},
      {"five parts", "stream-a", good + ".x"},
      {"three parts", "stream-a", "stream-a.session-1." + std::to_string(kNow + 5000)},
      {"empty session part", "stream-a", with_part(good, 1, "")},
      {"blank session part", "stream-a", with_part(good, 1, "  ")},
      {"empty MAC", "stream-a", with_part(good, 3, "")},
      {"negative expiry", "stream-a", with_part(good, 2, "-1")},
      {"overflowing expiry", "stream-a", with_part(good, 2, "18446744073709551616")},
      {"plus before the expiry", "stream-a", with_part(good, 2, "+" + std::to_string(kNow + 5000))},
      {"altered expiry", "stream-a", with_part(good, 2, std::to_string(kNow + 5001))},
      {"odd MAC length", "stream-a", good.substr(0, good.size() - 1)},
      {"non-hex MAC", "stream-a", good.substr(0, good.size() - 1) + "g"},
      {"upper-case MAC", "stream-a", upper_mac},
      {"unknown after a restart", "stream-a", foreign},
      {"empty", "stream-a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.registry->verify(c.stream, c.token), std::nullopt) << c.name;
  }
  // The untouched token still passes, so each refusal came from the row's change and none of them
  // spoiled the record.
  EXPECT_TRUE(f.registry->verify("stream-a", good).has_value());
}

TEST(PlayerTokens, ExpiryAndRevocations) {
  Fixture f;
  const std::string a1 = *f.registry->issue("a", "s1", kNow + 1000);
  const std::string b1 = *f.registry->issue("b", "s1", kNow + 1000);
  const std::string c2 = *f.registry->issue("c", "s2", kNow + 1000);

  f.registry->revoke_for_stream("nobody");
  EXPECT_TRUE(f.registry->verify("a", a1));

  // s1 spans streams a and b, so both tokens fall together, while c belongs to s2 and stays valid.
  f.registry->revoke_for_session("s1");
  EXPECT_FALSE(f.registry->verify("a", a1));
  EXPECT_FALSE(f.registry->verify("b", b1));
  EXPECT_TRUE(f.registry->verify("c", c2));

  *f.now = kNow + 1000;  // expiry is exclusive
  EXPECT_FALSE(f.registry->verify("c", c2));
  *f.now = kNow + 999;
  // Being refused as expired leaves no mark on the record, so setting the clock back one
  // millisecond before the expiry makes the token pass again. That also shows the next refusal
  // comes from revoke_all.
  EXPECT_TRUE(f.registry->verify("c", c2));
  f.registry->revoke_all();
  EXPECT_FALSE(f.registry->verify("c", c2));
}

TEST(PlayerTokens, IssuedTwiceIsOneRecord) {
  Fixture f;
  const std::string first = *f.registry->issue("a", "s1", kNow + 1000);
  const std::string second = *f.registry->issue("a", "s1", kNow + 1000);
  EXPECT_EQ(first, second);
  // Another expiry changes both the text and the MAC, so this is a second record beside the first,
  // and revoking the stream must reach both.
  const std::string longer = *f.registry->issue("a", "s1", kNow + 2000);
  f.registry->revoke_for_stream("a");
  EXPECT_FALSE(f.registry->verify("a", first));
  EXPECT_FALSE(f.registry->verify("a", longer));
}

}  // namespace
}  // namespace kz::e2e_player
