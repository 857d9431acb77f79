/*
 * Turns pictures and texts into embedding vectors by running an ONNX model for each kind of input.
 * A picture is decoded, resized to a square and normalised into a float tensor; a text is
 * tokenised and brought to a fixed number of ids. Both then go through run_tower, which finds the
 * wanted output by name and hands it to rows_from_output to be cut into rows scaled to unit
 * length. An encoder comes from its load function, which brings up the runtime, builds the session
 * and checks the tower's names before any input is accepted. Failures travel back as EmbedError
 * values.
 */
#include "clip-embed/encoder.hpp"

#include <algorithm>
#include <cmath>

#include "clip-embed/tokenizer.hpp"
#include "platform/image_decode.hpp"

namespace kz::clip_embed {
namespace {

std::string list_notation(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

std::string shape_text(std::span<const int64_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Weights of one output position along one axis: source index range and normalised weights.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<double> weights;  // count[i] weights per output i, packed
  std::vector<size_t> offset;
};

// Builds a triangle filter that widens when shrinking, so that each source pixel still counts. For
// in = 4 and out = 2, scale is 0.5 and support is 2; output 0 has its centre at 1.0, pixels 0, 1
// and 2 get 0.75, 0.75 and 0.25, and after division by 1.75 the weights are 3/7, 3/7 and 1/7.
Taps make_taps(uint32_t in, uint32_t out) {
  Taps taps;
  const double scale = static_cast<double>(out) / static_cast<double>(in);
  const double widen = scale < 1.0 ? scale : 1.0;  // kernel argument scale when shrinking
  const double support = 1.0 / widen;
  for (uint32_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) / scale;  // in source pixel units
    const auto lo = static_cast<int64_t>(std::floor(centre - support - 0.5));
    const auto hi = static_cast<int64_t>(std::ceil(centre + support - 0.5));
    std::vector<std::pair<uint32_t, double>> w;
    double sum = 0.0;
    // The range is cut at the picture's edges, so border outputs have fewer taps.
    for (int64_t j = std::max<int64_t>(lo, 0); j <= std::min<int64_t>(hi, in - 1); ++j) {
      const double x = std::fabs((static_cast<double>(j) + 0.5 - centre) * widen);
      // The weight falls with distance from the centre, so the pixels kept form one unbroken run.
      // That is why Taps can store just a first index and a count.
      if (x >= 1.0) continue;
      const double k = 1.0 - x;
      w.emplace_back(static_cast<uint32_t>(j), k);
      sum += k;
    }
    if (w.empty()) {  // cannot happen for in >= 1, but keep the nearest pixel then
      const auto j = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(centre), 0, in - 1));
      w.emplace_back(j, 1.0);
      sum = 1.0;
    }
    taps.first.push_back(w.front().first);
    taps.count.push_back(static_cast<uint32_t>(w.size()));
    taps.offset.push_back(taps.weights.size());
    // Dividing by the sum makes the weights of an output add up to one, which keeps a flat area at
    // its value even where the edge cut taps off.
    for (auto& [j, k] : w) taps.weights.push_back(k / sum);
  }
  return taps;
}

// Rounded half away from zero and clamped to 0..255 without a library call: below 256 the
// fraction v - trunc(v) is exact, so the comparison with 0.5 decides as rounding would.
uint8_t to_byte(double v) {
  // Written as a negation so that NaN also ends up here, before the cast to int below, which would
  // be undefined for it.
  if (!(v >= 0.5)) return 0;
  if (v >= 254.5) return 255;
  const double whole = static_cast<double>(static_cast<int>(v));
  return static_cast<uint8_t>(v - whole >= 0.5 ? whole + 1.0 : whole);
}

}  // namespace

std::string EmbedError::text() const {
  switch (kind) {
    case Kind::Runtime:
    case Kind::Inference: return message;
    case Kind::Decode: return "cannot decode " + path + ": " + message;
    case Kind::Tokenizer: return "cannot load the tokenizer " + path + ": " + message;
    case Kind::Spec: return "the model does not match its spec: " + message;
  }
  // Reached only if kind holds a value outside the enum; the switch itself covers the named kinds.
  return message;
}

std::expected<Image, EmbedError> load_image(const std::filesystem::path& path) {
  auto decoded = platform::decode_image_rgb8(path);
  if (!decoded) return std::unexpected(EmbedError{EmbedError::Kind::Decode, path.string(), std::move(decoded.error())});
  return Image{decoded->width, decoded->height, std::move(decoded->rgb)};
}

// Resizes in two passes, rows first and columns second, which needs far fewer weighted samples
// than a full two-dimensional filter. The source must hold width × height × 3 bytes, since rows
// are addressed from those sizes without further checks. A picture that already has the wanted
// size is returned as a plain copy.
Image resize_image(const Image& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  const uint32_t w0 = image.width, h0 = image.height;
  // Vertical pass: w0 × height.
  Image mid{w0, height, std::vector<uint8_t>(static_cast<size_t>(w0) * height * 3)};
  if (h0 == height) {
    mid.rgb = image.rgb;
  } else {
    const Taps t = make_taps(h0, height);
    // Whole source rows are weighed into one row of sums (each sum in tap order, as a sample at
    // a time would add them), which reads the picture row by row.
    const size_t row = static_cast<size_t>(w0) * 3;
    std::vector<double> acc(row);
    for (uint32_t y = 0; y < height; ++y) {
      const double* w = t.weights.data() + t.offset[y];
      std::fill(acc.begin(), acc.end(), 0.0);
      for (uint32_t k = 0; k < t.count[y]; ++k) {
        const uint8_t* src = image.rgb.data() + static_cast<size_t>(t.first[y] + k) * row;
        const double wk = w[k];
        for (size_t i = 0; i < row; ++i) acc[i] += wk * src[i];
      }
      uint8_t* dst = mid.rgb.data() + static_cast<size_t>(y) * row;
      // The sums are rounded to bytes between the passes. Keeping fractions here would change
      // pixels, and with them the embeddings.
      for (size_t i = 0; i < row; ++i) dst[i] = to_byte(acc[i]);
    }
  }
  if (w0 == width) return mid;
  Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  const Taps t = make_taps(w0, width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double* w = t.weights.data() + t.offset[x];
      for (int c = 0; c < 3; ++c) {
        double acc = 0.0;
        for (uint32_t k = 0; k < t.count[x]; ++k) {
          // The horizontal taps index columns, so they are added to the start of row y in mid,
          // whose row width is still w0 and not the new width.
          acc += w[k] * mid.rgb[(static_cast<size_t>(y) * w0 + t.first[x] + k) * 3 + c];
        }
        out.rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = to_byte(acc);
      }
    }
  }
  return out;
}

// Lays the pictures out as [n, 3, size, size]: for each picture one full plane per channel, in the
// order the bytes have in rgb. embed_images declares this same shape, so the two must change
// together.
std::vector<float> image_tensor(std::span<const Image> images, const ImageEncoderConfig& config) {
  const size_t s = config.size;
  const size_t plane = s * s;
  std::vector<float> tensor(images.size() * 3 * plane);
  for (size_t n = 0; n < images.size(); ++n) {
    const Image& source = images[n];
    Image sized;
    if (config.center_crop) {
      // Scales the shorter side to the target size. With size 224, a 640 × 480 picture gets scale
      // 224 / 480, becomes 299 × 224, and loses 37 columns on the left and 38 on the right. The
      // lower bound of 1 keeps a zero side from dividing by zero.
      const double scale = static_cast<double>(s) / std::max<uint32_t>(std::min(source.width, source.height), 1);
      // Neither side may end up below s, because w - s and h - s are unsigned and would wrap round
      // to huge offsets.
      const auto w = std::max<uint32_t>(static_cast<uint32_t>(std::round(scale * source.width)), s);
      const auto h = std::max<uint32_t>(static_cast<uint32_t>(std::round(scale * source.height)), s);
      Image big = resize_image(source, w, h);
      const uint32_t left = std::min<uint32_t>((w - s) / 2, w - s);
      const uint32_t top = std::min<uint32_t>((h - s) / 2, h - s);
      sized = Image{static_cast<uint32_t>(s), static_cast<uint32_t>(s), std::vector<uint8_t>(plane * 3)};
      for (size_t y = 0; y < s; ++y) {
        // Copies one cropped row at a time: the source advances by the full width w, the target by
        // s.
        std::copy_n(big.rgb.data() + ((top + y) * w + left) * 3, s * 3, sized.rgb.data() + y * s * 3);
      }
    } else {
      sized = resize_image(source, static_cast<uint32_t>(s), static_cast<uint32_t>(s));
    }
    float* base = tensor.data() + n * 3 * plane;
    for (size_t i = 0; i < plane; ++i) {
      for (size_t c = 0; c < 3; ++c) {
        const float p = static_cast<float>(sized.rgb[i * 3 + c]);
        // Moves from interleaved bytes to separate planes while normalising. With mean 0.5 and std
        // 0.5, byte 255 becomes 1.0 and byte 0 becomes -1.0. The std values are divisors and must
        // not be zero.
        base[c * plane + i] = (p / 255.0f - config.mean[c]) / config.std[c];
      }
    }
  }
  return tensor;
}

// Compares names only, so that a wrong model is refused while loading, with both name lists in the
// message. Element type and shape are known only after a run and are checked in run_tower and
// rows_from_output.
std::expected<void, EmbedError> check_tower_io(const std::vector<std::string>& inputs,
                                               const std::vector<std::string>& outputs, std::string_view tower,
                                               std::string_view input) {
  const bool has_input = std::find(inputs.begin(), inputs.end(), input) != inputs.end();
  const bool has_output = std::find(outputs.begin(), outputs.end(), "pooler_output") != outputs.end();
  if (has_input && has_output) return {};
  return std::unexpected(EmbedError::spec("the " + std::string(tower) + " tower wants input `" + std::string(input) +
                                          "` and output `pooler_output`, the model has inputs " +
                                          list_notation(inputs) + " and outputs " + list_notation(outputs)));
}

std::expected<void, EmbedError> check_tower_io(const onnx_support::Session& session, std::string_view tower,
                                               std::string_view input) {
  return check_tower_io(session.input_names(), session.output_names(), tower, input);
}

// Divides the row by its Euclidean length, so {3, 4} becomes {0.6, 0.8}. A row of zeros has no
// direction and is left as it is, which avoids dividing by zero.
void l2_normalize(std::span<float> row) {
  // Negative zero is the exact neutral start for a float sum. An empty row leaves it unchanged,
  // and it fails the test below.
  float s = -0.0f;
  for (float x : row) s += x * x;
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : row) x /= norm;
  }
}

// Accepts only a two-dimensional output with one row per input. Shape [2, 512] with 1024 values
// gives two vectors of 512, in input order.
std::expected<std::vector<std::vector<float>>, EmbedError> rows_from_output(std::span<const int64_t> shape,
                                                                             std::span<const float> data,
                                                                             size_t rows) {
  if (shape.size() != 2) return std::unexpected(EmbedError::spec("expected an [n, dim] output, got " + shape_text(shape)));
  if (shape[0] != static_cast<int64_t>(rows) || shape[1] <= 0) {
    return std::unexpected(EmbedError::spec("expected " + std::to_string(rows) + " rows, got " + shape_text(shape)));
  }
  const auto dim = static_cast<size_t>(shape[1]);
  // The slices below are taken by pointer arithmetic, so the value count must match the shape
  // exactly before any is cut.
  if (data.size() != rows * dim) {
    return std::unexpected(EmbedError::spec("expected " + std::to_string(rows) + " rows, got " + shape_text(shape)));
  }
  std::vector<std::vector<float>> out;
  out.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> row(data.begin() + static_cast<ptrdiff_t>(r * dim), data.begin() + static_cast<ptrdiff_t>((r + 1) * dim));
    l2_normalize(row);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// Consumes the input tensor and uses the first output with the given name. A failed run is
// reported as Inference, while a missing output or one that does not hold floats counts as a Spec
// mismatch.
std::expected<std::vector<std::vector<float>>, EmbedError> run_tower(onnx_support::Session& session,
                                                                      onnx_support::Tensor input,
                                                                      const std::string& output, size_t rows) {
  auto result = session.run({std::move(input)});
  if (!result) return std::unexpected(EmbedError::inference(result.error().text()));
  for (auto& t : *result) {
    if (t.name != output) continue;
    auto* values = std::get_if<std::vector<float>>(&t.data);
    if (!values) return std::unexpected(EmbedError::spec("expected a float output `" + output + "`"));
    return rows_from_output(t.shape, *values, rows);
  }
  return std::unexpected(EmbedError::spec("the model returned no `" + output + "`"));
}

}  // namespace

std::expected<ImageEncoder, EmbedError> ImageEncoder::load(const std::filesystem::path& model, size_t threads,
                                                           ImageEncoderConfig config) {
  // The runtime has to be loaded before a session can be built, hence this comes first.
  if (auto loaded = onnx_support::ensure_runtime_loaded(); !loaded) return std::unexpected(EmbedError::runtime(loaded.error()));
  onnx_support::SessionOptions options;
  // A request for zero threads is raised to one.
  options.threads = std::max<size_t>(threads, 1);
  auto session = onnx_support::build_session(model, options);
  if (!session) return std::unexpected(EmbedError::runtime(session.error().text()));
  if (auto ok = check_tower_io(*session, "image", config.input_name); !ok) return std::unexpected(ok.error());
  return ImageEncoder(std::move(*session), std::move(config));
}

std::expected<std::vector<std::vector<float>>, EmbedError> ImageEncoder::embed_images(std::span<const Image> images) {
  // An empty batch is answered here, so no tensor with a zero batch dimension reaches the session.
  if (images.empty()) return std::vector<std::vector<float>>{};
  const auto s = static_cast<int64_t>(config_.size);
  onnx_support::Tensor input{config_.input_name, {static_cast<int64_t>(images.size()), 3, s, s},
                             image_tensor(images, config_)};
  return run_tower(*session_, std::move(input), config_.output_name, images.size());
}

// Returns exactly max_length ids: start, as many ids as fit, end, then padding. With ids {5, 6, 7,
// 8}, end 2, pad 0 and no start, length 4 gives 5, 6, 7, 2 and length 6 gives 5, 6, 7, 8, 2, 0.
// Long texts are cut so that the end id keeps its place.
std::vector<int64_t> assemble_ids(std::span<const int64_t> ids, std::optional<int64_t> start, std::optional<int64_t> end,
                                  int64_t pad, size_t max_length) {
  std::vector<int64_t> out;
  out.reserve(max_length);
  const size_t specials = (start ? 1 : 0) + (end ? 1 : 0);
  // Guards the unsigned subtraction: if the special ids alone fill the length, no text ids are
  // taken.
  const size_t room = max_length > specials ? max_length - specials : 0;
  if (start && out.size() < max_length) out.push_back(*start);
  for (size_t i = 0; i < ids.size() && i < room; ++i) out.push_back(ids[i]);
  if (end && out.size() < max_length) out.push_back(*end);
  while (out.size() < max_length) out.push_back(pad);
  return out;
}

// The special members are defined here because destroying the owned Tokenizer needs its complete
// type, which tokenizer.hpp brings in.
TextEncoder::~TextEncoder() = default;
TextEncoder::TextEncoder(TextEncoder&&) noexcept = default;
TextEncoder& TextEncoder::operator=(TextEncoder&&) noexcept = default;

std::expected<TextEncoder, EmbedError> TextEncoder::load(const std::filesystem::path& tokenizer_json,
                                                         const std::filesystem::path& model, TextEncoderConfig config) {
  if (auto loaded = onnx_support::ensure_runtime_loaded(); !loaded) return std::unexpected(EmbedError::runtime(loaded.error()));
  auto tokenizer_error = [&](std::string message) {
    return std::unexpected(EmbedError{EmbedError::Kind::Tokenizer, tokenizer_json.string(), std::move(message)});
  };
  auto tokenizer = Tokenizer::from_file(tokenizer_json);
  if (!tokenizer) return tokenizer_error(tokenizer.error());
  // A pad id is required, since assemble_ids may have to fill up any text. The end token below is
  // optional: if it is unknown, end_id_ stays empty and no end id is added.
  auto pad = tokenizer->token_to_id(config.pad_token);
  if (!pad) return tokenizer_error("no token `" + config.pad_token + "` in the vocabulary");
  TextEncoder encoder;
  encoder.end_id_ = tokenizer->token_to_id(config.end_token);
  encoder.pad_id_ = *pad;
  // The tokenizer is moved away here, so the id lookups have to come before this line.
  encoder.tokenizer_ = std::make_unique<Tokenizer>(std::move(*tokenizer));
  encoder.tokenizer_path_ = tokenizer_json.string();
  auto session = onnx_support::build_session(model, onnx_support::SessionOptions{});
  if (!session) return std::unexpected(EmbedError::runtime(session.error().text()));
  if (auto ok = check_tower_io(*session, "text", config.input_name); !ok) return std::unexpected(ok.error());
  encoder.session_ = std::make_unique<onnx_support::Session>(std::move(*session));
  // Moved last because the check above still reads input_name from config.
  encoder.config_ = std::move(config);
  return encoder;
}

std::expected<std::vector<int64_t>, EmbedError> TextEncoder::input_ids(std::string_view text) const {
  auto ids = tokenizer_->encode(text);
  if (!ids) return std::unexpected(EmbedError{EmbedError::Kind::Tokenizer, tokenizer_path_, ids.error()});
  // No start id is passed. The result has max_length entries, which embed relies on when it
  // declares the tensor's shape.
  return assemble_ids(*ids, std::nullopt, end_id_, pad_id_, config_.max_length);
}

std::expected<std::vector<float>, EmbedError> TextEncoder::embed(std::string_view text) {
  auto ids = input_ids(text);
  if (!ids) return std::unexpected(ids.error());
  onnx_support::Tensor input{config_.input_name, {1, static_cast<int64_t>(config_.max_length)}, std::move(*ids)};
  auto rows = run_tower(*session_, std::move(input), config_.output_name, 1);
  if (!rows) return std::unexpected(rows.error());
  // front() exists because rows_from_output either fails or returns the single row asked for.
  return std::move(rows->front());
}

}  // namespace kz::clip_embed
