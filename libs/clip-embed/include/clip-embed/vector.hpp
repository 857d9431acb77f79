// The stored form of embedding vectors: a 32-bit scale followed by one signed byte per
// component, and the similarity of a query vector with such a blob, computed on the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kz::clip_embed::vector {

// The blob of `values`: 4 little-endian bytes of the scale (largest absolute component / 127,
// NaN ignored; 1.0 for an all-zero vector), then each component / scale rounded half away from
// zero and clamped to -127..127 (a NaN component is 0).
std::vector<uint8_t> quantize_vector(std::span<const float> values);

struct QuantizedView {
  float scale = 1.0f;
  std::span<const int8_t> values;
};

// The scale and components of a blob of dimension `d`: only when the blob is exactly d + 4 bytes.
std::optional<QuantizedView> quantized_view(std::span<const uint8_t> blob, size_t d);

// scale × Σ query_i × q_i (in index order, 32-bit floats from -0.0); none when the blob is not
// of the query's dimension.
std::optional<float> quantized_score(std::span<const float> query, std::span<const uint8_t> blob);

// The components a blob stands for (dimension = length - 4, not renormalised); the blob must be
// at least 4 bytes long (an empty list otherwise).
std::vector<float> dequantize_vector(std::span<const uint8_t> blob);

// Total order of 32-bit floats (as IEEE 754 totalOrder): -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
bool total_order_less(float a, float b);

}  // namespace kz::clip_embed::vector
