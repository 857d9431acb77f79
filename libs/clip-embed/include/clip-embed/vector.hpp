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

// A query vector prepared for quick scoring: its components as 16-bit integers on a common step,
// so that a stored vector is scored by an exact integer dot product. The result is not the
// score itself but an interval proven to hold it (quantized_score's float result, bit for bit
// as computed in index order): callers pick the candidates that can matter by the intervals
// and compute the exact score for those alone.
struct PreparedQuery {
  std::vector<int16_t> codes;
  double step = 0.0;        // component i ≈ codes[i] × step
  double error_sum = 0.0;   // bound on |in-order float sum - codes·q × step| for any stored vector
  bool bounded = false;     // false: the query is not finite or too large; bounds are exact scores
  std::vector<float> query; // kept for the exact fallback
};
PreparedQuery prepare_query(std::span<const float> query);

// [low, high] holding quantized_score(query, blob), as doubles; none when the blob is not of the
// query's dimension. Where no bound can be proven (a scale that is not finite or too large) the
// exact score is computed and returned as both ends (a NaN score gives NaN ends).
struct ScoreBounds {
  double low = 0.0;
  double high = 0.0;
};
std::optional<ScoreBounds> score_bounds(const PreparedQuery& query, std::span<const uint8_t> blob);

// The exact integer dot product of 16-bit and 8-bit components (SIMD where the processor has it).
int64_t dot_i16_i8(const int16_t* a, const int8_t* b, size_t n);

// Total order of 32-bit floats (as IEEE 754 totalOrder): -NaN < -inf < … < -0 < +0 < … < +inf < +NaN.
bool total_order_less(float a, float b);

}  // namespace kz::clip_embed::vector
