#include "clip-embed/vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KZ_VECTOR_X86 1
#endif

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

// Largest magnitudes for which the bounds below are proven: the query's components and stored
// scales beyond them fall back to exact scores (no overflow anywhere in float or int32).
constexpr double kMaxQueryComponent = 1.0e6;
constexpr double kMaxScale = 1.0e30;
// The query's largest component becomes this code: 16383 × 127 × 2 fits one pair of 16-bit
// products, and 16383 × 127 × 1024 components stay within int32 for any dimension up to 1024;
// longer vectors are summed in 64 bits.
constexpr double kMaxCode = 16383.0;

int64_t dot_scalar(const int16_t* a, const int8_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}

#ifdef KZ_VECTOR_X86
// Blocks of 16 components; the 32-bit lanes are folded into 64 bits every 1024 components.
__attribute__((target("avx2"))) int64_t dot_avx2(const int16_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  size_t i = 0;
  while (n - i >= 16) {
    __m256i acc = _mm256_setzero_si256();
    const size_t end = i + std::min<size_t>((n - i) / 16 * 16, 1024);
    for (; i < end; i += 16) {
      const __m256i wide = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
      const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(codes, wide));
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    for (int32_t l : lanes) total += l;
  }
  return total + dot_scalar(a + i, b + i, n - i);
}

// Blocks of 32 components, folded every 1024 as above (a lane holds 64 products).
__attribute__((target("avx512f,avx512bw"))) int64_t dot_avx512(const int16_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  size_t i = 0;
  while (n - i >= 32) {
    __m512i acc = _mm512_setzero_si512();
    const size_t end = i + std::min<size_t>((n - i) / 32 * 32, 1024);
    for (; i < end; i += 32) {
      const __m512i wide = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
      const __m512i codes = _mm512_loadu_si512(a + i);
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(codes, wide));
    }
    alignas(64) int32_t lanes[16];
    _mm512_store_si512(lanes, acc);
    for (int32_t l : lanes) total += l;
  }
  return total + dot_avx2(a + i, b + i, n - i);
}

int64_t dot_sse2(const int16_t* a, const int8_t* b, size_t n) {
  int64_t total = 0;
  size_t i = 0;
  while (n - i >= 16) {
    __m128i acc = _mm_setzero_si128();
    const size_t end = i + std::min<size_t>((n - i) / 16 * 16, 1024);
    for (; i < end; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      // Each byte into the high half of a 16-bit lane, then shifted down with its sign.
      const __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
      const __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)), lo));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)), hi));
    }
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    for (int32_t l : lanes) total += l;
  }
  return total + dot_scalar(a + i, b + i, n - i);
}
#endif

}  // namespace

int64_t dot_i16_i8(const int16_t* a, const int8_t* b, size_t n) {
#ifdef KZ_VECTOR_X86
  static const int level = __builtin_cpu_supports("avx512bw") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
  return level == 2 ? dot_avx512(a, b, n) : level == 1 ? dot_avx2(a, b, n) : dot_sse2(a, b, n);
#else
  return dot_scalar(a, b, n);
#endif
}

PreparedQuery prepare_query(std::span<const float> query) {
  PreparedQuery p;
  p.query.assign(query.begin(), query.end());
  double m = 0.0;
  for (float x : query) {
    if (!std::isfinite(x)) return p;
    m = std::max(m, std::fabs(static_cast<double>(x)));
  }
  if (m > kMaxQueryComponent) return p;
  const size_t d = query.size();
  p.codes.resize(d);
  if (m > 0.0) {
    const double per_step = kMaxCode / m;
    p.step = 1.0 / per_step;
    for (size_t i = 0; i < d; ++i) p.codes[i] = static_cast<int16_t>(std::nearbyint(query[i] * per_step));
  }
  // |Σ x_i q_i - step Σ c_i q_i| <= Σ |x_i - c_i step| |q_i| <= (step / 2) 128 d (a stored -128
  // included), with a little room for the rounding of x_i × per_step. The float sum in index
  // order is within γ_d Σ |x_i q_i| <= γ_d m 128 d of the real sum (d products and d additions,
  // each rounded by at most u = 2^-24, γ_d = d u / (1 - d u)), plus 2^-149 per operation where a
  // result is subnormal.
  const double dd = static_cast<double>(d);
  const double u = std::ldexp(1.0, -24);
  const double gamma = dd * u / (1.0 - dd * u);
  p.error_sum = (0.51 * p.step * 128.0 * dd) + (gamma * m * 128.0 * dd) * 1.01 + 2.0 * dd * std::ldexp(1.0, -149);
  p.bounded = dd * u < 0.5;
  return p;
}

std::optional<ScoreBounds> score_bounds(const PreparedQuery& query, std::span<const uint8_t> blob) {
  const size_t d = query.query.size();
  auto view = quantized_view(blob, d);
  if (!view) return std::nullopt;
  const double scale = view->scale;
  if (!query.bounded || !std::isfinite(scale) || std::fabs(scale) > kMaxScale) {
    const double exact = *quantized_score(query.query, blob);
    return ScoreBounds{exact, exact};
  }
  const double approx = static_cast<double>(dot_i16_i8(query.codes.data(), view->values.data(), d)) * query.step;
  const double a = scale * (approx - query.error_sum);
  const double b = scale * (approx + query.error_sum);
  ScoreBounds out{std::min(a, b), std::max(a, b)};
  // The final product is rounded to float once more (and may become subnormal).
  constexpr double kTiny = 1.0e-44;
  out.low -= std::fabs(out.low) * std::ldexp(1.0, -22) + kTiny;
  out.high += std::fabs(out.high) * std::ldexp(1.0, -22) + kTiny;
  return out;
}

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

#undef KZ_VECTOR_X86
