#include "clip-embed/vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kz::clip_embed::vector {
namespace {

float read_scale(std::span<const uint8_t> blob) {
  uint32_t bits = static_cast<uint32_t>(blob[0]) | (static_cast<uint32_t>(blob[1]) << 8) |
                  (static_cast<uint32_t>(blob[2]) << 16) | (static_cast<uint32_t>(blob[3]) << 24);
  return std::bit_cast<float>(bits);
}

int32_t total_order_key(float f) {
  auto bits = std::bit_cast<int32_t>(f);
  // Negative values: flip the magnitude bits so that larger magnitudes sort lower.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::vector<uint8_t> quantize_vector(std::span<const float> values) {
  float m = 0.0f;
  for (float x : values) {
    if (std::isnan(x)) continue;
    m = std::max(m, std::fabs(x));
  }
  const float scale = m > 0.0f ? m / 127.0f : 1.0f;
  std::vector<uint8_t> blob(values.size() + 4);
  const auto bits = std::bit_cast<uint32_t>(scale);
  for (int i = 0; i < 4; ++i) blob[i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < values.size(); ++i) {
    const float x = values[i];
    int8_t q = 0;
    if (!std::isnan(x)) {
      float y = std::round(x / scale);  // halves away from zero
      y = std::clamp(y, -127.0f, 127.0f);
      q = static_cast<int8_t>(y);
    }
    blob[i + 4] = static_cast<uint8_t>(q);
  }
  return blob;
}

std::optional<QuantizedView> quantized_view(std::span<const uint8_t> blob, size_t d) {
  if (blob.size() != d + 4) return std::nullopt;
  return QuantizedView{read_scale(blob), {reinterpret_cast<const int8_t*>(blob.data() + 4), d}};
}

std::optional<float> quantized_score(std::span<const float> query, std::span<const uint8_t> blob) {
  auto view = quantized_view(blob, query.size());
  if (!view) return std::nullopt;
  float sum = -0.0f;
  const int8_t* q = view->values.data();
  for (size_t i = 0; i < query.size(); ++i) sum += query[i] * static_cast<float>(q[i]);
  return view->scale * sum;
}

std::vector<float> dequantize_vector(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return {};
  const float scale = read_scale(blob);
  std::vector<float> out(blob.size() - 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(static_cast<int8_t>(blob[i + 4])) * scale;
  return out;
}

bool total_order_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

}  // namespace kz::clip_embed::vector
