// The two towers of the image/text embedding model: decoded pictures become the image tower's
// input tensor, query texts the text tower's token ids; each tower's session is checked for the
// inputs and outputs the code relies on, and both answer unit-length vectors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx-support/onnx.hpp"

namespace kz::clip_embed {

class Tokenizer;

struct EmbedError {
  enum class Kind : uint8_t { Runtime, Inference, Decode, Tokenizer, Spec };
  Kind kind = Kind::Inference;
  std::string path;     // Decode, Tokenizer
  // The runtime's text, the decoder's, the tokenizer's, or how the model differs from its declared
  // inputs and outputs.
  std::string message;
  std::string text() const;

  static EmbedError runtime(std::string message) { return {Kind::Runtime, {}, std::move(message)}; }
  static EmbedError inference(std::string message) { return {Kind::Inference, {}, std::move(message)}; }
  static EmbedError spec(std::string message) { return {Kind::Spec, {}, std::move(message)}; }
};

// An 8-bit RGB picture, rows top to bottom, pixels interleaved R, G, B.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes a JPEG, PNG or WebP file to 8-bit RGB: an alpha channel is dropped (not blended),
// grey is spread over the three channels, 16-bit samples keep their high byte.
std::expected<Image, EmbedError> load_image(const std::filesystem::path& path);

// Separable resize (vertical pass, then horizontal) with the triangle kernel, widened by the
// scale factor when shrinking; pixel centres; every pass rounds to nearest and clamps to 0..255.
Image resize_image(const Image& image, uint32_t width, uint32_t height);

struct ImageEncoderConfig {
  std::string input_name = "pixel_values";
  std::string output_name = "pooler_output";
  uint32_t size = 224;
  float mean[3] = {0.5f, 0.5f, 0.5f};
  float std[3] = {0.5f, 0.5f, 0.5f};
  bool center_crop = false;
};

// The [n, 3, size, size] input of the image tower, channel-planar per image.
std::vector<float> image_tensor(std::span<const Image> images, const ImageEncoderConfig& config);

// The tower check: `input` among the inputs and "pooler_output" among the outputs.
std::expected<void, EmbedError> check_tower_io(const onnx_support::Session& session, std::string_view tower,
                                               std::string_view input);
std::expected<void, EmbedError> check_tower_io(const std::vector<std::string>& inputs,
                                               const std::vector<std::string>& outputs, std::string_view tower,
                                               std::string_view input);

// An [rows, dim] output cut into L2-normalised rows.
std::expected<std::vector<std::vector<float>>, EmbedError> rows_from_output(std::span<const int64_t> shape,
                                                                             std::span<const float> data,
                                                                             size_t rows);
// Divides by the Euclidean length (sum of squares in order, from -0.0); an all-zero row stays.
void l2_normalize(std::span<float> row);

class ImageEncoder {
 public:
  // Loads the runtime when needed, builds the vision session with `threads` intra-op threads and
  // checks its inputs and outputs.
  static std::expected<ImageEncoder, EmbedError> load(const std::filesystem::path& model, size_t threads,
                                                      ImageEncoderConfig config = {});
  // One unit vector per image, in order; no images give no vectors and no run.
  std::expected<std::vector<std::vector<float>>, EmbedError> embed_images(std::span<const Image> images);

 private:
  ImageEncoder(onnx_support::Session session, ImageEncoderConfig config)
      : session_(std::make_unique<onnx_support::Session>(std::move(session))), config_(std::move(config)) {}
  std::unique_ptr<onnx_support::Session> session_;
  ImageEncoderConfig config_;
};

struct TextEncoderConfig {
  std::string pad_token = "<pad>";
  std::string input_name = "input_ids";
  std::string output_name = "pooler_output";
  size_t max_length = 64;
  std::string end_token = "<eos>";
};

// The ids the text tower receives: the start token if any, then as many of `ids` as fit before
// the end token (if any), then pads up to max_length.
std::vector<int64_t> assemble_ids(std::span<const int64_t> ids, std::optional<int64_t> start, std::optional<int64_t> end,
                                  int64_t pad, size_t max_length);

class TextEncoder {
 public:
  ~TextEncoder();
  TextEncoder(TextEncoder&&) noexcept;
  TextEncoder& operator=(TextEncoder&&) noexcept;
  // Loads the runtime when needed, reads tokenizer.json, finds the pad and end tokens and builds
  // the text session (default threads) and checks it.
  static std::expected<TextEncoder, EmbedError> load(const std::filesystem::path& tokenizer_json,
                                                     const std::filesystem::path& model, TextEncoderConfig config = {});
  // The unit vector of the (already trimmed) text.
  std::expected<std::vector<float>, EmbedError> embed(std::string_view text);
  // The ids the model receives for `text`.
  std::expected<std::vector<int64_t>, EmbedError> input_ids(std::string_view text) const;

 private:
  TextEncoder() = default;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<onnx_support::Session> session_;
  TextEncoderConfig config_;
  std::string tokenizer_path_;
  int64_t pad_id_ = 0;
  std::optional<int64_t> end_id_;
};

}  // namespace kz::clip_embed
