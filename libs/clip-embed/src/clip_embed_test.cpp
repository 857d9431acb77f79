/*
 * Checks the embedding library through its public functions: the quantised vector format and its
 * scoring, the checks on a tower's inputs, outputs and rows, the assembly of text ids, the
 * tokenizer, and image decoding and resizing. Most expectations are literal ids, bytes or full
 * error texts, so rewording a message breaks a test. The inline tokenizer files serve twice, first
 * in tests with hand-worked ids and then in a comparison with a second implementation run under
 * node. That comparison and the image cases read files whose places come from KZ_ macros set by
 * the build. The tests share constants and helpers but no mutable state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "clip-embed/encoder.hpp"
#include "clip-embed/tokenizer.hpp"
#include "clip-embed/vector.hpp"
#include "platform/child_process.hpp"

namespace kz::clip_embed {
namespace {

namespace vec = vector;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads the first four bytes as a little-endian float, so the blob must hold at least four. The
// top byte is widened to unsigned first, because a set sign bit must not be shifted into a signed
// int.
float scale_of(const std::vector<uint8_t>& blob) {
  uint32_t bits = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<uint32_t>(blob[3]) << 24);
  return std::bit_cast<float>(bits);
}
// The components after the scale, read as signed: byte 0x81 becomes -127. They are widened to int
// so that gtest compares and prints them as numbers.
std::vector<int> values_of(const std::vector<uint8_t>& blob) {
  std::vector<int> out;
  for (size_t i = 4; i < blob.size(); ++i) out.push_back(static_cast<int8_t>(blob[i]));
  return out;
}

// Scale and components are compared exactly. In the last case the scale is 0.5 / 127, so -0.25 /
// scale is -63.5, which rounds away from zero to -64. In the NaN case the scale comes from -127
// alone, and 63.5 rounds to 64.
TEST(VectorFormat, QuantisationCases) {
  struct Case {
    const char* name;
    std::vector<float> in;
    float scale;
    std::vector<int> q;
  };
  const std::vector<Case> cases = {
      {"all zero keeps scale 1", {0.0f, 0.0f, -0.0f}, 1.0f, {0, 0, 0}},
      {"largest is 127 steps", {127.0f, -127.0f, 1.0f}, 1.0f, {127, -127, 1}},
      {"halves away from zero", {127.0f, 2.5f, -2.5f}, 1.0f, {127, 3, -3}},
      {"NaN stored as 0 and ignored by the scale", {kNaN, 63.5f, -127.0f}, 1.0f, {0, 64, -127}},
      {"scaled down", {0.5f, -0.25f}, 0.5f / 127.0f, {127, -64}},
  };
  for (const auto& c : cases) {
    const auto blob = vec::quantize_vector(c.in);
    // Checked first, since scale_of and values_of index into the blob by its length.
    ASSERT_EQ(blob.size(), c.in.size() + 4) << c.name;
    EXPECT_EQ(scale_of(blob), c.scale) << c.name;
    EXPECT_EQ(values_of(blob), c.q) << c.name;
  }
}

// The scale here is 0.8 / 127. The component 0.6 is 95.25 steps and is stored as 95, which is why
// a vector scored against its own blob gives about 1 and not exactly 1.
TEST(VectorFormat, ScoresAndViews) {
  const std::vector<float> v = {0.6f, -0.8f, 0.0f};
  const auto blob = vec::quantize_vector(v);
  auto self = vec::quantized_score(v, blob);
  ASSERT_TRUE(self);
  EXPECT_NEAR(*self, 1.0f, 0.01f);
  // Zero vector: signed zero.
  const std::vector<float> zero(3, 0.0f);
  auto z = vec::quantized_score(v, vec::quantize_vector(zero));
  ASSERT_TRUE(z);
  // A score of -0.0 passes too, since the two zeros compare equal.
  EXPECT_EQ(*z, 0.0f);
  // Wrong lengths never score.
  std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1), longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(vec::quantized_score(v, shorter));
  EXPECT_FALSE(vec::quantized_score(v, longer));
  // The blob has 7 bytes, three components and the scale, while dimension 2 would need exactly 6.
  EXPECT_FALSE(vec::quantized_view(blob, 2));
  EXPECT_TRUE(vec::quantized_view(blob, 3));
  // De-quantisation is not renormalised and needs 4 bytes.
  const auto back = vec::dequantize_vector(blob);
  ASSERT_EQ(back.size(), 3u);
  // 95 steps of 0.8 / 127 give about 0.5984, hence the wide tolerance. The largest component is
  // stored as exactly -127 steps, so the next check can be far tighter.
  EXPECT_NEAR(back[0], 0.6f, 0.01f);
  EXPECT_NEAR(back[1], -0.8f, 1e-6f);
  EXPECT_TRUE(vec::dequantize_vector(std::vector<uint8_t>{1, 2, 3}).empty());
}

// Builds a blob directly, with no quantising, so that tests can use scales and components
// quantize_vector does not produce, such as a NaN scale or -128. The bytes are written lowest
// first, the order scale_of reads.
std::vector<uint8_t> blob_of(float scale, const std::vector<int8_t>& q) {
  std::vector<uint8_t> blob(4 + q.size());
  const auto bits = std::bit_cast<uint32_t>(scale);
  for (int i = 0; i < 4; ++i) blob[i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < q.size(); ++i) blob[4 + i] = static_cast<uint8_t>(q[i]);
  return blob;
}

TEST(VectorFormat, IntegerDotProductIsExact) {
  // Lengths around the 16-component blocks and the 1024-component folding, extreme values.
  std::mt19937 rng(3);
  // The generator has a fixed seed and is drawn from across all lengths, so adding or removing a
  // length changes the data of those after it.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 768u, 1023u, 1024u, 1025u, 3000u}) {
    std::vector<int16_t> a(n);
    std::vector<int8_t> b(n);
    int64_t want = 0;
    for (size_t i = 0; i < n; ++i) {
      // The remainder is 0..32766, so a[i] lies in -16383..16383. The next line gives b[i] the
      // full signed byte range, -128..127.
      a[i] = static_cast<int16_t>(static_cast<int>(rng() % 32767) - 16383);
      b[i] = static_cast<int8_t>(static_cast<int>(rng() % 256) - 128);
      // The sign of a[i] follows the parity of i: -16383 at 0, 16383 at 7, -16383 at 14. One such
      // product has magnitude 16383 × 128 = 2097024, and 1024 of them with one sign reach
      // 2147352576, just under 2^31.
      if (i % 7 == 0) {  // runs at the extremes of both
        a[i] = i % 2 ? 16383 : -16383;
        b[i] = -128;
      }
      // Widened before multiplying, so the reference sum is kept in 64 bits and cannot overflow at
      // these lengths.
      want += int64_t{a[i]} * b[i];
    }
    // For n = 0 both vectors are empty and the expected sum is 0.
    EXPECT_EQ(vec::dot_i16_i8(a.data(), b.data(), n), want) << n;
  }
}

// The property under test is low <= exact <= high, for 320 random cases and nine chosen extremes.
// Callers drop candidates by these intervals, so an interval that misses the exact score could
// lose a result.
TEST(VectorFormat, QuickBoundsHoldTheExactScore) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  // Captures the generator and the distribution by reference, so successive calls continue one
  // random sequence and do not repeat the same vector.
  auto random_vector = [&](size_t d, float spread) {
    std::vector<float> v(d);
    for (auto& x : v) x = normal(rng) * spread;
    return v;
  };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> query;
    std::vector<uint8_t> blob;
  };
  std::vector<Case> cases;
  for (size_t d : {3u, 17u, 768u, 1100u}) {
    for (float spread : {1e-30f, 1e-3f, 1.0f, 1e4f}) {
      for (int k = 0; k < 20; ++k) {
        auto q = random_vector(d, spread);
        // Stored vectors near the query as well as unrelated ones.
        auto v = k % 2 ? random_vector(d, 1.0f) : q;
        if (k % 4 == 0) v[k % d] += 0.01f;
        cases.push_back({"random", q, vec::quantize_vector(v)});
      }
    }
  }
  // One below the -127 that quantize_vector clamps to. The bounds must hold for any byte a blob
  // can contain, not just for those the quantiser writes.
  std::vector<int8_t> extreme(768, -128);
  cases.push_back({"-128 everywhere", random_vector(768, 1.0f), blob_of(0.01f, extreme)});
  cases.push_back({"subnormal scale", random_vector(768, 1.0f), blob_of(1e-40f, extreme)});
  cases.push_back({"negative scale", random_vector(768, 1.0f), blob_of(-0.5f, extreme)});
  cases.push_back({"huge scale", random_vector(768, 1.0f), blob_of(3e38f, extreme)});
  cases.push_back({"infinite scale", random_vector(768, 1.0f), blob_of(inf, extreme)});
  cases.push_back({"NaN scale", random_vector(768, 1.0f), blob_of(kNaN, extreme)});
  cases.push_back({"zero query", std::vector<float>(768, 0.0f), blob_of(0.01f, extreme)});
  auto with_nan = random_vector(768, 1.0f);
  // One NaN component makes the whole exact sum NaN, so this case ends in the NaN branch below.
  with_nan[5] = kNaN;
  cases.push_back({"NaN in the query", with_nan, blob_of(0.01f, extreme)});
  auto huge = random_vector(768, 1.0f);
  // A finite component near the top of the float range, meant for the side where no interval is
  // proven and the exact score stands as both ends.
  huge[0] = 3e38f;
  cases.push_back({"huge query component", huge, blob_of(0.01f, extreme)});
  for (const auto& c : cases) {
    const auto prepared = vec::prepare_query(c.query);
    const auto bounds = vec::score_bounds(prepared, c.blob);
    const auto exact = vec::quantized_score(c.query, c.blob);
    ASSERT_TRUE(bounds) << c.name;
    ASSERT_TRUE(exact) << c.name;
    // Comparisons with NaN are false, so the two checks below would fail even for correct bounds.
    // An infinite score goes through them as usual, since equal infinities satisfy both.
    if (std::isnan(*exact)) {
      EXPECT_TRUE(std::isnan(bounds->low) && std::isnan(bounds->high)) << c.name;
      continue;
    }
    // Both comparisons admit equality, because the fallback returns the exact score as low and as
    // high. The float widens to double without rounding, so nothing is lost in comparing.
    EXPECT_LE(bounds->low, static_cast<double>(*exact)) << c.name << " d=" << c.query.size();
    EXPECT_GE(bounds->high, static_cast<double>(*exact)) << c.name << " d=" << c.query.size();
  }
  // A blob of another dimension has no bounds, as it has no score.
  const auto prepared = vec::prepare_query(std::vector<float>{1.0f, 0.0f});
  EXPECT_FALSE(vec::score_bounds(prepared, blob_of(1.0f, {1, 0, 0})));
  // Unit vectors of 768 components: the interval is narrow enough to rule most candidates out.
  auto q = random_vector(768, 1.0f);
  // The squared length is complete before the second loop starts dividing, so all components are
  // divided by the same number. The score of the vector with its own blob is then close to 1, and
  // the interval may be at most a hundredth of that wide.
  float norm = 0.0f;
  for (float x : q) norm += x * x;
  for (float& x : q) x /= std::sqrt(norm);
  const auto b = vec::score_bounds(vec::prepare_query(q), vec::quantize_vector(q));
  ASSERT_TRUE(b);
  EXPECT_LT(b->high - b->low, 0.01);
}

// The plain < operator cannot give this order: it finds neither zero below the other and is false
// for any NaN. Each neighbouring pair is tried both ways round, so a function that calls both
// less, or neither, fails.
TEST(VectorFormat, TotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-kNaN, -inf, -1.0f, -0.0f, 0.0f, 1.0f, inf, kNaN};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(vec::total_order_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(vec::total_order_less(ascending[i + 1], ascending[i])) << i;
  }
}

TEST(TowerChecks, SpecTexts) {
  // The extra output last_hidden_state does no harm: the wanted names have to be present, not
  // alone.
  auto ok = check_tower_io({"pixel_values"}, {"last_hidden_state", "pooler_output"}, "image", "pixel_values");
  EXPECT_TRUE(ok);
  struct Case {
    std::vector<std::string> inputs, outputs;
    const char* tower;
    const char* input;
    const char* text;
  };
  // The first case lacks the wanted output, the second the wanted input. Both texts list what was
  // wanted and what was found, so one message form covers either mismatch.
  const std::vector<Case> cases = {
      {{"pixel_values"}, {"image_embeds"}, "image", "pixel_values",
       "the model does not match its spec: the image tower wants input `pixel_values` and output `pooler_output`, the "
       "model has inputs [\"pixel_values\"] and outputs [\"image_embeds\"]"},
      {{"ids", "mask"}, {"pooler_output"}, "text", "input_ids",
       "the model does not match its spec: the text tower wants input `input_ids` and output `pooler_output`, the "
       "model has inputs [\"ids\", \"mask\"] and outputs [\"pooler_output\"]"},
  };
  for (const auto& c : cases) {
    auto r = check_tower_io(c.inputs, c.outputs, c.tower, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(TowerChecks, OutputRows) {
  // The first row has length 5, so 3, 4, 0 becomes 0.6, 0.8, 0. The second has length 0, and
  // dividing by it would give NaN.
  const std::vector<float> data = {3, 4, 0, 0, 0, 0};
  auto rows = rows_from_output(std::vector<int64_t>{2, 3}, data, 2);
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ((*rows)[0], (std::vector<float>{0.6f, 0.8f, 0.0f}));
  EXPECT_EQ((*rows)[1], (std::vector<float>{0, 0, 0}));  // an all-zero row stays
  struct Case {
    std::vector<int64_t> shape;
    size_t rows;
    const char* text;
  };
  // The first three shapes all multiply to the six values of the data, so it is the number of
  // dimensions or rows that refuses them. The last has the right row count but a dimension of 0,
  // and is refused with the row message.
  const std::vector<Case> cases = {
      {{6}, 2, "the model does not match its spec: expected an [n, dim] output, got [6]"},
      {{1, 2, 3}, 1, "the model does not match its spec: expected an [n, dim] output, got [1, 2, 3]"},
      {{3, 2}, 2, "the model does not match its spec: expected 2 rows, got [3, 2]"},
      {{6, 0}, 6, "the model does not match its spec: expected 6 rows, got [6, 0]"},
  };
  for (const auto& c : cases) {
    auto r = rows_from_output(c.shape, data, c.rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The results show the roles of the arguments after the ids: an optional start id, an optional end
// id, the padding id and the final length.
TEST(TextAssembly, SixtyFourIds) {
  std::vector<int64_t> long_ids(100);
  for (size_t i = 0; i < long_ids.size(); ++i) long_ids[i] = static_cast<int64_t>(i + 10);
  auto cut = assemble_ids(long_ids, std::nullopt, 1, 0, 64);
  ASSERT_EQ(cut.size(), 64u);
  // The ids run from 10 to 109. The end id takes the last of the 64 places, which leaves 63 for
  // the text, so index 62 holds 10 + 62 = 72.
  EXPECT_EQ(cut[62], 72);
  EXPECT_EQ(cut[63], 1);
  auto one = assemble_ids(std::vector<int64_t>{42}, std::nullopt, 1, 0, 64);
  EXPECT_EQ(one[0], 42);
  EXPECT_EQ(one[1], 1);
  // 64 places less the one text id and the end id.
  EXPECT_EQ(std::count(one.begin(), one.end(), 0), 62);
  auto no_end = assemble_ids(long_ids, std::nullopt, std::nullopt, 0, 64);
  EXPECT_EQ(no_end.back(), 73);  // 64 ids, no end token
  auto with_start = assemble_ids(std::vector<int64_t>{5}, 7, 1, 0, 4);
  EXPECT_EQ(with_start, (std::vector<int64_t>{7, 5, 1, 0}));
}

// ---- Tokenizer fixtures -------------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // Opened as binary so that the bytes arrive unchanged. A file that cannot be opened yields an
  // empty string, which callers catch by checking the result for emptiness or length.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "▁" is U+2581. Merges build "▁a", "▁ab", "cd".
const char* const kBpeBytesJson = R"({
    "added_tokens": [{"id": 0, "content": "<pad>", "special": true}, {"id": 1, "content": "<eos>", "special": true}],
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
                   {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
    "pre_tokenizer": null,
    "model": {"type": "BPE", "byte_fallback": true, "unk_token": "<unk>", "fuse_unk": true,
      "vocab": {"<pad>": 0, "<eos>": 1, "<unk>": 2, "▁": 3, "a": 4, "b": 5, "c": 6, "d": 7, "▁a": 8, "▁ab": 9,
                "cd": 10, "<0xC3>": 11, "<0xA9>": 12},
      "merges": ["▁ a", ["▁a", "b"], "c d"]}
  })";

// With invert set, the regex describes the pieces to keep, and what lies between them is removed.
// The fullwidth entry with id 2 is a trap: NFKC runs before the lookup, so that id in a result
// would mean the normaliser was skipped.
const char* const kSplitWordLevelJson = R"({
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"},
                   {"type": "Strip", "strip_left": true, "strip_right": true}]},
    "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\p{N}+"}, "behavior": "Removed", "invert": true},
    "model": {"type": "WordLevel", "vocab": {"[UNK]": 0, "straße": 1, "ｆ": 2, "f": 3, "42": 4, "ὀδυσσεύς": 5}, "unk_token": "[UNK]"}
  })";

// Ids are positions in the list, so "▁hello" is 2 and "▁world" is 7. The scores add up along a
// segmentation, and the highest total wins.
const char* const kUnigramJson = R"({
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
      "vocab": [["<unk>", 0.0], ["▁", -2.0], ["▁hello", -3.0], ["▁he", -2.0], ["llo", -2.0], ["l", -4.0],
                ["o", -4.0], ["▁world", -5.0], ["h", -6.0], ["e", -6.0]]}
  })";

const char* const kWordPieceJson = R"({
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 10,
      "vocab": {"[UNK]": 0, "dog": 1, "##s": 2, "on": 3, "a": 4, "beach": 5, "!": 6, "play": 7, "##ing": 8}}
  })";

// "Ġ" (U+0120) stands for the space byte.
const char* const kByteLevelJson = R"({
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
    "model": {"type": "BPE", "vocab": {"a": 0, "Ġ": 1, "b": 2, "Ġb": 3, "Ã": 4, "©": 5, "Ã©": 6},
              "merges": ["Ġ b", "Ã ©"]}
  })";

// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. The tokenizer is moved out since it holds a unique_ptr and cannot be
// copied.
Tokenizer load(const std::string& json) {
  auto t = Tokenizer::from_json(json);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return std::move(*t);
}

// A failed encode is recorded as a test failure and then gives an empty list, so the calling test
// can go on to its remaining checks.
std::vector<int64_t> ids(const Tokenizer& t, std::string_view text) {
  auto r = t.encode(text);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : std::vector<int64_t>{};
}

TEST(TokenizerJson, BpeWithByteFallbackAndMetaspace) {
  const std::string json = kBpeBytesJson;
  Tokenizer t = load(json);
  EXPECT_EQ(t.token_to_id("<pad>"), 0);
  EXPECT_EQ(t.token_to_id("<eos>"), 1);
  EXPECT_FALSE(t.token_to_id("<bos>"));
  // The normaliser turns the text into "▁ab▁cd". The merges build "▁a", then "▁ab" (9), and "cd"
  // (10). No merge joins "▁" with "c", so the second "▁" stays alone as 3.
  EXPECT_EQ(ids(t, "ab cd"), (std::vector<int64_t>{9, 3, 10}));
  EXPECT_EQ(ids(t, "é"), (std::vector<int64_t>{3, 11, 12}));     // bytes of é
  EXPECT_EQ(ids(t, "ab<eos>"), (std::vector<int64_t>{9, 1}));    // added token kept whole
  // The vocabulary has byte tokens for 0xC3 and 0xA9 alone, so x, y and z cannot fall back to
  // bytes. Each is unknown, and fuse_unk makes one id of the three.
  EXPECT_EQ(ids(t, "xyz"), (std::vector<int64_t>{3, 2}));        // unknowns fused
}

TEST(TokenizerJson, SplitRegexWithUnicodeClassesAndLowercase) {
  const std::string json = kSplitWordLevelJson;
  Tokenizer t = load(json);
  // Fullwidth f becomes f by NFKC; upper case Greek and German lower-cased.
  EXPECT_EQ(ids(t, "  STRASSE Straße ＦＦ, 42! ὈΔΥΣΣΕΎΣ  "), (std::vector<int64_t>{0, 1, 0, 4, 5}));
}

TEST(TokenizerJson, UnigramViterbi) {
  const std::string json = kUnigramJson;
  Tokenizer t = load(json);
  // "▁hello" (-3) beats "▁he" + "llo" (-4).
  EXPECT_EQ(ids(t, "hello world"), (std::vector<int64_t>{2, 7}));
  // "▁he" (-2) beats "▁" + "h" + "e" (-14), each l stands alone, and the two unknown z share one
  // id.
  EXPECT_EQ(ids(t, "hellzz"), (std::vector<int64_t>{3, 5, 5, 0}));
  // Equal totals: "▁he" + "l" + "lo" and "▁he" + "ll" + "o" both -8. The segmentation whose last
  // piece starts first is kept (the first candidate of the end position).
  const std::string tied = R"({
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 0,
      "vocab": [["<unk>", 0.0], ["▁he", -2.0], ["l", -3.0], ["lo", -3.0], ["ll", -3.0], ["o", -3.0]]}
  })";
  // The segmentation not chosen, "▁he" + "ll" + "o", would give 1, 4, 5. A change in how ties are
  // compared shows up here.
  EXPECT_EQ(ids(load(tied), "hello"), (std::vector<int64_t>{1, 2, 3}));
}

TEST(TokenizerJson, WordPieceWithWhitespace) {
  const std::string json = kWordPieceJson;
  Tokenizer t = load(json);
  // Whitespace splits the "!" from the word before it. "dogs" becomes "dog" + "##s" and "playing"
  // becomes "play" + "##ing".
  EXPECT_EQ(ids(t, "Dogs playing on a beach!"), (std::vector<int64_t>{1, 2, 7, 8, 3, 4, 5, 6}));
  // A word becomes a single unknown id as a whole: "cats" because no piece starts it, the second
  // because its 16 letters exceed the limit of 10.
  EXPECT_EQ(ids(t, "cats abcdefghijklmnop"), (std::vector<int64_t>{0, 0}));
}

TEST(TokenizerJson, ByteLevel) {
  const std::string json = kByteLevelJson;
  Tokenizer t = load(json);
  // The space stays with the word after it, so the second piece is "Ġb" followed by the bytes of
  // é, 0xC3 and 0xA9, written "Ã" and "©". The two merges leave ids 3 and 6.
  EXPECT_EQ(ids(t, "a bé"), (std::vector<int64_t>{0, 3, 6}));
}

TEST(TokenizerJson, RefusedFiles) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each text is compared whole. The merge "ab" has no space, so it cannot be divided into its two
  // tokens.
  const std::vector<Case> cases = {
      {R"({"model": {"type": "Mystery"}})", "unknown model type Mystery"},
      {R"({"normalizer": {"type": "Precompiled"}, "model": {"type": "WordLevel", "vocab": {}}})",
       "unknown normalizer type Precompiled"},
      {R"({"pre_tokenizer": {"type": "Digits"}, "model": {"type": "WordLevel", "vocab": {}}})",
       "unknown pre_tokenizer type Digits"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": 1, "a": 2}}})", "duplicate key \"a\""},
      {R"({"model": )", "not valid JSON"},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": ["ab"]}})", "a merge must hold two tokens: ab"},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t) << c.json;
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(TokenizerJson, DeclaredTruncationAndPadding) {
  const std::string json = R"({
    "truncation": {"max_length": 3, "strategy": "LongestFirst", "direction": "Right", "stride": 0},
    "padding": {"strategy": {"Fixed": 5}, "pad_id": 9, "direction": "Right"},
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"x": 1}, "unk_token": "x"}
  })";
  Tokenizer t = load(json);
  // Six ids are cut to three and then padded to five. Padding before truncating would leave three
  // ids and no 9.
  EXPECT_EQ(ids(t, "x x x x x x"), (std::vector<int64_t>{1, 1, 1, 9, 9}));
}

TEST(TokenizerJson, MetaspacePrependedOnlyAtTheStartOfTheText) {
  // With the "first" scheme only the piece that begins the whole text gets a "▁"; text after an
  // added token at the start does not begin the text.
  const std::string json = R"({
    "added_tokens": [{"id": 0, "content": "<s>", "special": true}],
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": true},
    "model": {"type": "WordLevel", "vocab": {"<s>": 0, "▁hi": 1, "hi": 2, "▁you": 3, "<unk>": 4}, "unk_token": "<unk>"}
  })";
  Tokenizer t = load(json);
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
  };
  // In the first text "▁you" owes its mark to the space, not to the prepending. In the last, the
  // space after the added token likewise becomes "▁", so "▁hi" (1) appears although the piece does
  // not begin the text.
  for (const Case& c : std::vector<Case>{{"hi you", {1, 3}},
                                         {"<s>hi you", {0, 2, 3}},
                                         {"hi<s>hi", {1, 0, 2}},
                                         {"<s> hi", {0, 1}}}) {
    EXPECT_EQ(ids(t, c.text), c.ids) << c.text;
  }
}

// ---- Comparison with an independent tokenizer.json implementation -------------------------
//
// The same tokenizer files and texts go through our tokenizer and through a separate
// implementation of the format run under node (pinned in cmake/hf-tokenizers.version); the ids
// must agree text by text.

struct CheckerIds {
  std::vector<int64_t> ids;
  // Runs parallel to ids and is used just to make a difference readable; the comparison itself
  // looks at the ids.
  std::vector<std::string> tokens;
};

// Control characters and invisible marks written as escapes; long texts shortened.
std::string printable(std::string_view text, size_t limit = 100) {
  // The limit counts characters, not bytes, so a cut never falls inside a UTF-8 sequence. The loop
  // header counts escaped characters too, since continue still runs its increment.
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < text.size() && shown < limit; ++shown) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : std::string("\\x") + hex[c >> 4] + hex[c & 15];
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 0xE, so three. At the end of a damaged text substr takes what is left and the loop stops.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    out.append(text.substr(i, n));
    i += n;
  }
  if (shown == limit) out += "… (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Where two id lists part, with the ids around that place and the checker's tokens.
std::string id_diff(const std::vector<int64_t>& ours, const CheckerIds& theirs) {
  // Ends at the first unequal id or, when one list is the beginning of the other, at the length of
  // the shorter one.
  size_t at = 0;
  while (at < ours.size() && at < theirs.ids.size() && ours[at] == theirs.ids[at]) ++at;
  // Sizes are unsigned, so subtracting near the start would wrap around. With a difference at 10
  // the window covers ids 4 to 17.
  const size_t from = at > 6 ? at - 6 : 0;
  auto window = [&](const std::vector<int64_t>& v, bool with_tokens) {
    std::string s = from > 0 ? "… " : "";
    for (size_t i = from; i < v.size() && i < at + 8; ++i) {
      s += std::to_string(v[i]);
      // The token list may be shorter than the id list, so the index is checked before use.
      if (with_tokens && i < theirs.tokens.size()) s += "(" + printable(theirs.tokens[i], 20) + ")";
      s += i == at ? " <<< " : " ";
    }
    if (v.size() > at + 8) s += "…";
    return s;
  };
  return "first difference at id " + std::to_string(at) + " (ours " + std::to_string(ours.size()) +
         " ids, checker " + std::to_string(theirs.ids.size()) + ")\n    ours:    " + window(ours, false) +
         "\n    checker: " + window(theirs.ids, true);
}

std::filesystem::path scratch_dir() {
  // mkdtemp writes the chosen name over the six X in place, so the pattern has to be a writable
  // string, which then is the path returned. On failure the path is empty. The caller removes the
  // directory.
  std::string pattern = (std::filesystem::temp_directory_path() / "kz-tokenizer-check-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

std::expected<std::vector<CheckerIds>, std::string> checker_ids(const std::filesystem::path& tokenizer_json,
                                                              const std::filesystem::path& texts_json) {
  const std::string node = KZ_NODE;
  // A missing node or checker module is an error, not a skip, and the calling test fails with this
  // text.
  if (node.empty()) return std::unexpected("node was not found when the build was configured (scripts/setup installs it)");
  const std::filesystem::path module = KZ_TOKENIZER_CHECKER;
  if (!std::filesystem::exists(module)) return std::unexpected(module.string() + " is missing: run scripts/setup");
  // The script receives the checker module, the tokenizer file and the texts file, in this order.
  // The deadline keeps a hanging node process from blocking the test run.
  auto run = platform::run_captured(
      {node, std::string(KZ_TOKENIZER_TESTING) + "/encode_with_checker.mjs", module.string(), tokenizer_json.string(),
       texts_json.string()},
      std::chrono::steady_clock::now() + std::chrono::minutes(3));
  if (!run) return std::unexpected("node: " + run.error().message);
  if (!run->status.success()) return std::unexpected("node " + run->status.describe() + ": " + run->err);
  // Parsing without exceptions gives a discarded value for bad output, so the error can quote the
  // start of what node printed.
  auto parsed = nlohmann::json::parse(run->out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::unexpected("unreadable checker output: " + run->out.substr(0, 200));
  std::vector<CheckerIds> out;
  for (const auto& e : parsed) {
    out.push_back({e.at("ids").get<std::vector<int64_t>>(), e.at("tokens").get<std::vector<std::string>>()});
  }
  return out;
}

std::vector<std::string> comparison_texts(bool ascii_only) {
  auto listed = nlohmann::json::parse(slurp(std::string(KZ_TOKENIZER_TESTING) + "/tokenizer-texts.json"));
  std::vector<std::string> texts = listed.get<std::vector<std::string>>();
  // Long texts: everything in one, that eight times over, one long word, and a run of emoji
  // sequences joined by zero-width joiners.
  std::string all;
  // The long texts are built from the listed ones before any is added to the list, so they do not
  // contain each other except where meant.
  for (const auto& t : texts) all += (all.empty() ? "" : " ") + t;
  std::string many;
  for (int i = 0; i < 8; ++i) many += all + "\n";
  std::string word;
  // 60 × 12 = 720 letters with no space, so a tokenizer that splits on spaces still gets one very
  // long piece, in two alphabets.
  for (int i = 0; i < 60; ++i) word += "straßeМосква";
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "👨‍👩‍👧‍👦🏳️‍🌈";
  texts.insert(texts.end(), {all, many, word, emoji});
  if (ascii_only) {
    // Runs after the long texts are added, so those with a non-ASCII character go as well. The
    // cast matters where char is signed: such bytes are negative there and would never reach 0x80.
    std::erase_if(texts, [](const std::string& t) {
      return std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    });
  }
  return texts;
}

TEST(TokenizerJson, SameIdsAsAnIndependentImplementation) {
  struct Fixture {
    std::string name;
    std::string json;  // the file's text
    // The checker's Whitespace pre-tokeniser counts only ASCII letters and digits as word
    // characters, so files using it are compared on ASCII texts only.
    bool ascii_only = false;
  };
  const std::filesystem::path generated = KZ_TOKENIZER_FIXTURES;
  std::vector<Fixture> fixtures = {
      {"inline BPE with byte fallback", kBpeBytesJson},
      {"inline Split and word level", kSplitWordLevelJson},
      {"inline Unigram", kUnigramJson},
      {"inline WordPiece after Whitespace", kWordPieceJson, true},
      {"inline byte level", kByteLevelJson},
  };
  for (const char* file : {"bpe-metaspace-bytes.json", "bytelevel-split-regex.json", "unigram-metaspace.json",
                           "wordpiece-split.json"}) {
    fixtures.push_back({file, slurp(generated / file)});
    // slurp gives an empty string for an unreadable file, so a missing generated fixture stops the
    // test here with its path.
    ASSERT_FALSE(fixtures.back().json.empty()) << (generated / file);
  }
  const auto dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  // Each fixture runs in exactly one of the two rounds, the one whose texts match its flag.
  for (const bool ascii_only : {false, true}) {
    const auto texts = comparison_texts(ascii_only);
    const auto texts_json = dir / (ascii_only ? "ascii-texts.json" : "texts.json");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before node reads it. dump throws on invalid UTF-8, so the texts have to be valid.
    std::ofstream(texts_json, std::ios::binary) << nlohmann::json(texts).dump();
    for (const auto& f : fixtures) {
      if (f.ascii_only != ascii_only) continue;
      SCOPED_TRACE(f.name);
      const auto tokenizer_json = dir / "tokenizer.json";
      // Overwritten for each fixture; this works because checker_ids waits for node to finish
      // before it returns.
      std::ofstream(tokenizer_json, std::ios::binary) << f.json;
      auto theirs = checker_ids(tokenizer_json, texts_json);
      ASSERT_TRUE(theirs) << theirs.error();
      // Results are matched by position, so the counts must agree before the loop indexes into
      // them.
      ASSERT_EQ(theirs->size(), texts.size());
      auto tokenizer = Tokenizer::from_json(f.json);
      ASSERT_TRUE(tokenizer) << tokenizer.error();
      size_t agreeing = 0;
      for (size_t i = 0; i < texts.size(); ++i) {
        auto ours = tokenizer->encode(texts[i]);
        ASSERT_TRUE(ours) << ours.error();
        if (*ours == (*theirs)[i].ids) {
          ++agreeing;
          continue;
        }
        // Records the failure without leaving the loop, so one run shows all texts that differ.
        ADD_FAILURE() << f.name << ", text " << i << " \"" << printable(texts[i]) << "\":\n  "
                      << id_diff(*ours, (*theirs)[i]);
      }
      EXPECT_EQ(agreeing, texts.size()) << f.name;
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- Resampling -------------------------------------------------------------------------

TEST(Resize, SameSizeCopiedAndBlackMapsToMinusOne) {
  Image img{224, 224, std::vector<uint8_t>(224 * 224 * 3)};
  // Gives neighbouring bytes different values, so a shifted row or swapped channel would show in
  // the copy.
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(resize_image(img, 224, 224).rgb, img.rgb);
  Image black{37, 11, std::vector<uint8_t>(37 * 11 * 3, 0)};
  auto tensor = image_tensor(std::span<const Image>(&black, 1), ImageEncoderConfig{});
  ASSERT_EQ(tensor.size(), 3u * 224 * 224);
  // Exact equality: resampling black must give exactly 0, without rounding noise, and 0 must map
  // to exactly -1.
  EXPECT_TRUE(std::all_of(tensor.begin(), tensor.end(), [](float v) { return v == -1.0f; }));
}

TEST(Resize, WideImageKeepsItsEdges) {
  // 1000 × 500: the left tenth red, the right tenth blue, the rest green.
  Image img{1000, 500, std::vector<uint8_t>(1000 * 500 * 3)};
  // The whole width has to be squeezed into the square. A centred 500 × 500 crop would cover
  // columns 250 to 749, all green, and lose both edges. The 100 coloured columns on each side
  // become about 22 of the 224, so the outermost pixels are pure red and pure blue.
  for (uint32_t y = 0; y < 500; ++y) {
    for (uint32_t x = 0; x < 1000; ++x) {
      uint8_t* p = &img.rgb[(static_cast<size_t>(y) * 1000 + x) * 3];
      p[0] = x < 100 ? 255 : 0;
      p[1] = x >= 100 && x < 900 ? 255 : 0;
      p[2] = x >= 900 ? 255 : 0;
    }
  }
  auto out = resize_image(img, 224, 224);
  ASSERT_EQ(out.rgb.size(), 224u * 224 * 3);
  // The index is (row × 224 + column) × 3 + channel; here and in the next check the row is 0.
  EXPECT_EQ(out.rgb[0], 255);                          // left column red
  EXPECT_EQ(out.rgb[(223) * 3 + 2], 255);              // right column blue
  EXPECT_EQ(out.rgb[(112 * 224 + 112) * 3 + 1], 255);  // centre green
}

TEST(Resize, DecodedAndResizedAsNumpyDoes) {
  const std::filesystem::path cases = KZ_PREPROCESS_CASES;
  for (const char* name : {"wide", "tiny", "exact", "alpha", "deep", "grey", "black"}) {
    auto image = load_image(cases / (std::string(name) + ".png"));
    ASSERT_TRUE(image) << name << ": " << image.error().text();
    const auto resized = resize_image(*image, 224, 224);
    const std::string want = slurp(cases / (std::string(name) + ".rgb"));
    // The reference holds raw bytes without a header, so its length must equal the pixel data
    // before the two are compared byte by byte.
    ASSERT_EQ(want.size(), resized.rgb.size()) << name;
    size_t differing = 0;
    // char may be signed, and a stored 200 would then read as -56 and differ from the 200 in the
    // image. Counting gives one number in the message in place of 150528 values.
    for (size_t i = 0; i < want.size(); ++i) differing += static_cast<uint8_t>(want[i]) != resized.rgb[i];
    EXPECT_EQ(differing, 0u) << name;
  }
  // The same pixels as a lossless WebP (made by ffmpeg) decode alike.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
    // The process id keeps test processes running at the same time from writing the same file.
    const auto webp = std::filesystem::temp_directory_path() / ("kz-wide-" + std::to_string(::getpid()) + ".webp");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + (cases / "wide.png").string() +
                            "' -c:v libwebp -lossless 1 '" + webp.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto image = load_image(webp);
    // Removed before the assertion, so that a failed decode does not leave the file behind.
    std::filesystem::remove(webp);
    ASSERT_TRUE(image) << image.error().text();
    const std::string want = slurp(cases / "wide.rgb");
    EXPECT_EQ(resize_image(*image, 224, 224).rgb, std::vector<uint8_t>(want.begin(), want.end()));
  }
  auto missing = load_image(cases / "none.png");
  ASSERT_FALSE(missing);
  // rfind from position 0 tests for a prefix. What follows the path and colon is left open, so the
  // decoder's own wording can change.
  EXPECT_EQ(missing.error().text().rfind("cannot decode " + (cases / "none.png").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace kz::clip_embed
