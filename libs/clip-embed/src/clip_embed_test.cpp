#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "clip-embed/encoder.hpp"
#include "clip-embed/tokenizer.hpp"
#include "clip-embed/vector.hpp"

namespace kz::clip_embed {
namespace {

namespace vec = vector;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float scale_of(const std::vector<uint8_t>& blob) {
  uint32_t bits = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<uint32_t>(blob[3]) << 24);
  return std::bit_cast<float>(bits);
}
std::vector<int> values_of(const std::vector<uint8_t>& blob) {
  std::vector<int> out;
  for (size_t i = 4; i < blob.size(); ++i) out.push_back(static_cast<int8_t>(blob[i]));
  return out;
}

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
    ASSERT_EQ(blob.size(), c.in.size() + 4) << c.name;
    EXPECT_EQ(scale_of(blob), c.scale) << c.name;
    EXPECT_EQ(values_of(blob), c.q) << c.name;
  }
}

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
  EXPECT_EQ(*z, 0.0f);
  // Wrong lengths never score.
  std::vector<uint8_t> shorter(blob.begin(), blob.end() - 1), longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(vec::quantized_score(v, shorter));
  EXPECT_FALSE(vec::quantized_score(v, longer));
  EXPECT_FALSE(vec::quantized_view(blob, 2));
  EXPECT_TRUE(vec::quantized_view(blob, 3));
  // De-quantisation is not renormalised and needs 4 bytes.
  const auto back = vec::dequantize_vector(blob);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_NEAR(back[0], 0.6f, 0.01f);
  EXPECT_NEAR(back[1], -0.8f, 1e-6f);
  EXPECT_TRUE(vec::dequantize_vector(std::vector<uint8_t>{1, 2, 3}).empty());
}

TEST(VectorFormat, TotalOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> ascending = {-kNaN, -inf, -1.0f, -0.0f, 0.0f, 1.0f, inf, kNaN};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(vec::total_order_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(vec::total_order_less(ascending[i + 1], ascending[i])) << i;
  }
}

TEST(TowerChecks, SpecTexts) {
  auto ok = check_tower_io({"pixel_values"}, {"last_hidden_state", "pooler_output"}, "image", "pixel_values");
  EXPECT_TRUE(ok);
  struct Case {
    std::vector<std::string> inputs, outputs;
    const char* tower;
    const char* input;
    const char* text;
  };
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

TEST(TextAssembly, SixtyFourIds) {
  std::vector<int64_t> long_ids(100);
  for (size_t i = 0; i < long_ids.size(); ++i) long_ids[i] = static_cast<int64_t>(i + 10);
  auto cut = assemble_ids(long_ids, std::nullopt, 1, 0, 64);
  ASSERT_EQ(cut.size(), 64u);
  EXPECT_EQ(cut[62], 72);
  EXPECT_EQ(cut[63], 1);
  auto one = assemble_ids(std::vector<int64_t>{42}, std::nullopt, 1, 0, 64);
  EXPECT_EQ(one[0], 42);
  EXPECT_EQ(one[1], 1);
  EXPECT_EQ(std::count(one.begin(), one.end(), 0), 62);
  auto no_end = assemble_ids(long_ids, std::nullopt, std::nullopt, 0, 64);
  EXPECT_EQ(no_end.back(), 73);  // 64 ids, no end token
  auto with_start = assemble_ids(std::vector<int64_t>{5}, 7, 1, 0, 4);
  EXPECT_EQ(with_start, (std::vector<int64_t>{7, 5, 1, 0}));
}

// ---- Tokenizer fixtures -------------------------------------------------------------------

Tokenizer load(const std::string& json) {
  auto t = Tokenizer::from_json(json);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return std::move(*t);
}

std::vector<int64_t> ids(const Tokenizer& t, std::string_view text) {
  auto r = t.encode(text);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : std::vector<int64_t>{};
}

TEST(TokenizerJson, BpeWithByteFallbackAndMetaspace) {
  // "▁" is U+2581. Merges build "▁a", "▁ab", "cd".
  const std::string json = R"({
    "added_tokens": [{"id": 0, "content": "<pad>", "special": true}, {"id": 1, "content": "<eos>", "special": true}],
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
                   {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]},
    "pre_tokenizer": null,
    "model": {"type": "BPE", "byte_fallback": true, "unk_token": "<unk>", "fuse_unk": true,
      "vocab": {"<pad>": 0, "<eos>": 1, "<unk>": 2, "▁": 3, "a": 4, "b": 5, "c": 6, "d": 7, "▁a": 8, "▁ab": 9,
                "cd": 10, "<0xC3>": 11, "<0xA9>": 12},
      "merges": ["▁ a", ["▁a", "b"], "c d"]}
  })";
  Tokenizer t = load(json);
  EXPECT_EQ(t.token_to_id("<pad>"), 0);
  EXPECT_EQ(t.token_to_id("<eos>"), 1);
  EXPECT_FALSE(t.token_to_id("<bos>"));
  EXPECT_EQ(ids(t, "ab cd"), (std::vector<int64_t>{9, 3, 10}));
  EXPECT_EQ(ids(t, "é"), (std::vector<int64_t>{3, 11, 12}));     // bytes of é
  EXPECT_EQ(ids(t, "ab<eos>"), (std::vector<int64_t>{9, 1}));    // added token kept whole
  EXPECT_EQ(ids(t, "xyz"), (std::vector<int64_t>{3, 2}));        // unknowns fused
}

TEST(TokenizerJson, SplitRegexWithUnicodeClassesAndLowercase) {
  const std::string json = R"({
    "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Strip"}]},
    "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\p{L}+|\\p{N}+"}, "behavior": "Removed", "invert": true},
    "model": {"type": "WordLevel", "vocab": {"[UNK]": 0, "straße": 1, "ｆ": 2, "f": 3, "42": 4, "ὀδυσσεύς": 5}, "unk_token": "[UNK]"}
  })";
  Tokenizer t = load(json);
  // Fullwidth f becomes f by NFKC; upper case Greek and German lower-cased.
  EXPECT_EQ(ids(t, "  STRASSE Straße ＦＦ, 42! ὈΔΥΣΣΕΎΣ  "), (std::vector<int64_t>{0, 1, 0, 4, 5}));
}

TEST(TokenizerJson, UnigramViterbi) {
  const std::string json = R"({
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
      "vocab": [["<unk>", 0.0], ["▁", -2.0], ["▁hello", -3.0], ["▁he", -2.0], ["llo", -2.0], ["l", -4.0],
                ["o", -4.0], ["▁world", -5.0], ["h", -6.0], ["e", -6.0]]}
  })";
  Tokenizer t = load(json);
  // "▁hello" (-3) beats "▁he" + "llo" (-4).
  EXPECT_EQ(ids(t, "hello world"), (std::vector<int64_t>{2, 7}));
  EXPECT_EQ(ids(t, "hellzz"), (std::vector<int64_t>{3, 5, 5, 0}));
}

TEST(TokenizerJson, WordPieceWithWhitespace) {
  const std::string json = R"({
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 10,
      "vocab": {"[UNK]": 0, "dog": 1, "##s": 2, "on": 3, "a": 4, "beach": 5, "!": 6, "play": 7, "##ing": 8}}
  })";
  Tokenizer t = load(json);
  EXPECT_EQ(ids(t, "Dogs playing on a beach!"), (std::vector<int64_t>{1, 2, 7, 8, 3, 4, 5, 6}));
  EXPECT_EQ(ids(t, "cats abcdefghijklmnop"), (std::vector<int64_t>{0, 0}));
}

TEST(TokenizerJson, ByteLevel) {
  // "Ġ" (U+0120) stands for the space byte.
  const std::string json = R"({
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
    "model": {"type": "BPE", "vocab": {"a": 0, "Ġ": 1, "b": 2, "Ġb": 3, "Ã": 4, "©": 5, "Ã©": 6},
              "merges": ["Ġ b", "Ã ©"]}
  })";
  Tokenizer t = load(json);
  EXPECT_EQ(ids(t, "a bé"), (std::vector<int64_t>{0, 3, 6}));
}

TEST(TokenizerJson, RefusedFiles) {
  struct Case {
    const char* json;
    const char* error;
  };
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
  EXPECT_EQ(ids(t, "x x x x x x"), (std::vector<int64_t>{1, 1, 1, 9, 9}));
}

// ---- Resampling -------------------------------------------------------------------------

TEST(Resize, SameSizeCopiedAndBlackMapsToMinusOne) {
  Image img{224, 224, std::vector<uint8_t>(224 * 224 * 3)};
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(resize_image(img, 224, 224).rgb, img.rgb);
  Image black{37, 11, std::vector<uint8_t>(37 * 11 * 3, 0)};
  auto tensor = image_tensor(std::span<const Image>(&black, 1), ImageEncoderConfig{});
  ASSERT_EQ(tensor.size(), 3u * 224 * 224);
  EXPECT_TRUE(std::all_of(tensor.begin(), tensor.end(), [](float v) { return v == -1.0f; }));
}

TEST(Resize, WideImageKeepsItsEdges) {
  // 1000 × 500: the left tenth red, the right tenth blue, the rest green.
  Image img{1000, 500, std::vector<uint8_t>(1000 * 500 * 3)};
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
  EXPECT_EQ(out.rgb[0], 255);                          // left column red
  EXPECT_EQ(out.rgb[(223) * 3 + 2], 255);              // right column blue
  EXPECT_EQ(out.rgb[(112 * 224 + 112) * 3 + 1], 255);  // centre green
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Resize, DecodedAndResizedAsNumpyDoes) {
  const std::filesystem::path cases = KZ_PREPROCESS_CASES;
  for (const char* name : {"wide", "tiny", "exact", "alpha", "deep", "grey", "black"}) {
    auto image = load_image(cases / (std::string(name) + ".png"));
    ASSERT_TRUE(image) << name << ": " << image.error().text();
    const auto resized = resize_image(*image, 224, 224);
    const std::string want = slurp(cases / (std::string(name) + ".rgb"));
    ASSERT_EQ(want.size(), resized.rgb.size()) << name;
    size_t differing = 0;
    for (size_t i = 0; i < want.size(); ++i) differing += static_cast<uint8_t>(want[i]) != resized.rgb[i];
    EXPECT_EQ(differing, 0u) << name;
  }
  // The same pixels as a lossless WebP (made by ffmpeg) decode alike.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
    const auto webp = std::filesystem::temp_directory_path() / ("kz-wide-" + std::to_string(::getpid()) + ".webp");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + (cases / "wide.png").string() +
                            "' -c:v libwebp -lossless 1 '" + webp.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto image = load_image(webp);
    std::filesystem::remove(webp);
    ASSERT_TRUE(image) << image.error().text();
    const std::string want = slurp(cases / "wide.rgb");
    EXPECT_EQ(resize_image(*image, 224, 224).rgb, std::vector<uint8_t>(want.begin(), want.end()));
  }
  auto missing = load_image(cases / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("cannot decode " + (cases / "none.png").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace kz::clip_embed
