#include "gcm_wide.hpp"

#include <immintrin.h>

#include <cstring>

#include <openssl/crypto.h>

// Every function that touches the wide registers is compiled for them; the rest of the program
// is not, and reaches them only after `available()` said yes.
#define KZ_WIDE __attribute__((target("avx512f,avx512bw,avx512vl,vaes,vpclmulqdq,aes,pclmul,ssse3")))

namespace kz::e2e_core {

// The hash works on blocks with their bytes reversed, so that a block's first bit is the top bit
// of a 128-bit integer; the hash key is kept multiplied by x, so that a product needs no shift
// after its reduction modulo x^128 + x^7 + x^2 + x + 1.
struct WideGcmOpener::State {
  static constexpr int kRounds = 14;
  __m128i round_keys[kRounds + 1];
  // h_powers[k] holds the key's powers 16 - 4k ... 13 - 4k in its four lanes (lane 0 the
  // highest), so that sixteen blocks are hashed with one multiply of each register.
  __m512i h_powers[4];
  __m128i h1;

  // The message in progress.
  __m128i hash;            // the running hash, bytes reversed
  __m128i counter;         // the next counter block, bytes reversed (the 32-bit counter in lane 0)
  __m128i tag_mask;        // the cipher of the first counter block
  uint64_t aad_bytes = 0;
  uint64_t text_bytes = 0;
  uint8_t keystream[16];   // of the block in progress, when `partial` > 0
  uint8_t block[16];       // its ciphertext so far
  std::size_t partial = 0;
};

namespace {

KZ_WIDE inline __m128i reverse_bytes(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// One block in all four lanes. (Here and in fold_lanes the masked forms: the plain ones trip a
// false warning of GCC 12 about their undefined upper parts.)
KZ_WIDE inline __m512i in_all_lanes(__m128i x) { return _mm512_maskz_broadcast_i32x4(0xFFFF, x); }

KZ_WIDE inline __m512i reverse_bytes(__m512i x) {
  return _mm512_shuffle_epi8(x, in_all_lanes(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

// Reduces the 256-bit product (hi, mid, lo: mid straddles the two halves) modulo the field
// polynomial, in two folds by its low terms x^63 + x^62 + x^57.
KZ_WIDE inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
  __m128i t = _mm_clmulepi64_si128(poly, lo, 0x01);
  mid = _mm_xor_si128(_mm_xor_si128(mid, t), _mm_shuffle_epi32(lo, 0x4e));
  t = _mm_clmulepi64_si128(poly, mid, 0x01);
  return _mm_xor_si128(_mm_xor_si128(hi, t), _mm_shuffle_epi32(mid, 0x4e));
}

KZ_WIDE inline __m128i gf_multiply(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  return reduce(lo, mid, hi);
}

KZ_WIDE inline __m128i fold_lanes(__m512i x) {
  const __m256i half =
      _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xFF, x, 0), _mm512_maskz_extracti64x4_epi64(0xFF, x, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

KZ_WIDE inline __m128i spread(__m128i x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 4));
}

// The AES-256 key schedule: two round keys a step, the round constant doubling.
KZ_WIDE void expand_key(const uint8_t* key, __m128i* rk) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[0] = a;
  rk[1] = b;
  // The round constant is an immediate of the instruction.
#define KZ_KEY_PAIR(i, rcon)                                                                   \
  a = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xff));  \
  b = _mm_xor_si128(spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa));     \
  rk[i] = a;                                                                                   \
  rk[(i) + 1] = b;
  KZ_KEY_PAIR(2, 0x01)
  KZ_KEY_PAIR(4, 0x02)
  KZ_KEY_PAIR(6, 0x04)
  KZ_KEY_PAIR(8, 0x08)
  KZ_KEY_PAIR(10, 0x10)
  KZ_KEY_PAIR(12, 0x20)
#undef KZ_KEY_PAIR
  rk[14] = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, 0x40), 0xff));
}

KZ_WIDE inline __m128i encrypt_block(const __m128i* rk, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int r = 1; r < WideGcmOpener::State::kRounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[WideGcmOpener::State::kRounds]);
}

// The counter block `counter` (bytes reversed) plus `add`, in the block's own byte order.
KZ_WIDE inline __m128i counter_block(__m128i counter, int add) {
  return reverse_bytes(_mm_add_epi32(counter, _mm_set_epi32(0, 0, 0, add)));
}

KZ_WIDE void hash_block(WideGcmOpener::State& s, const uint8_t* bytes) {
  const __m128i x = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
  s.hash = gf_multiply(_mm_xor_si128(s.hash, x), s.h1);
}

// Sixteen whole blocks: opened into out, hashed from in. Written out register by register so
// that the four cipher chains and the hash multiplies stay in registers and overlap.
KZ_WIDE void open_sixteen(WideGcmOpener::State& s, const uint8_t* in, uint8_t* out) {
  const __m512i ctr = _mm512_add_epi32(in_all_lanes(s.counter),
                                       _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  const __m512i key0 = in_all_lanes(s.round_keys[0]);
  __m512i k0 = _mm512_xor_si512(reverse_bytes(ctr), key0);
  __m512i k1 = _mm512_xor_si512(reverse_bytes(_mm512_add_epi32(ctr, four)), key0);
  __m512i k2 = _mm512_xor_si512(reverse_bytes(_mm512_add_epi32(ctr, _mm512_add_epi32(four, four))), key0);
  __m512i k3 =
      _mm512_xor_si512(reverse_bytes(_mm512_add_epi32(ctr, _mm512_add_epi32(four, _mm512_add_epi32(four, four)))), key0);
  const __m512i c0 = _mm512_loadu_si512(in);
  const __m512i c1 = _mm512_loadu_si512(in + 64);
  const __m512i c2 = _mm512_loadu_si512(in + 128);
  const __m512i c3 = _mm512_loadu_si512(in + 192);
  const __m512i x0 = _mm512_xor_si512(reverse_bytes(c0), _mm512_zextsi128_si512(s.hash));
  const __m512i x1 = reverse_bytes(c1);
  const __m512i x2 = reverse_bytes(c2);
  const __m512i x3 = reverse_bytes(c3);
  const __m512i* h = s.h_powers;
  __m512i lo = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x0, h[0], 0x00),
                                         _mm512_clmulepi64_epi128(x1, h[1], 0x00),
                                         _mm512_clmulepi64_epi128(x2, h[2], 0x00), 0x96);
  lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(x3, h[3], 0x00));
  __m512i hi = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x0, h[0], 0x11),
                                         _mm512_clmulepi64_epi128(x1, h[1], 0x11),
                                         _mm512_clmulepi64_epi128(x2, h[2], 0x11), 0x96);
  hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(x3, h[3], 0x11));
  __m512i mid = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x0, h[0], 0x01),
                                          _mm512_clmulepi64_epi128(x0, h[0], 0x10),
                                          _mm512_clmulepi64_epi128(x1, h[1], 0x01), 0x96);
  mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(x1, h[1], 0x10),
                                  _mm512_clmulepi64_epi128(x2, h[2], 0x01), 0x96);
  mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(x2, h[2], 0x10),
                                  _mm512_clmulepi64_epi128(x3, h[3], 0x01), 0x96);
  mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(x3, h[3], 0x10));
#pragma GCC unroll 13
  for (int r = 1; r < WideGcmOpener::State::kRounds; ++r) {
    const __m512i key = in_all_lanes(s.round_keys[r]);
    k0 = _mm512_aesenc_epi128(k0, key);
    k1 = _mm512_aesenc_epi128(k1, key);
    k2 = _mm512_aesenc_epi128(k2, key);
    k3 = _mm512_aesenc_epi128(k3, key);
  }
  const __m512i last = in_all_lanes(s.round_keys[WideGcmOpener::State::kRounds]);
  _mm512_storeu_si512(out, _mm512_xor_si512(c0, _mm512_aesenclast_epi128(k0, last)));
  _mm512_storeu_si512(out + 64, _mm512_xor_si512(c1, _mm512_aesenclast_epi128(k1, last)));
  _mm512_storeu_si512(out + 128, _mm512_xor_si512(c2, _mm512_aesenclast_epi128(k2, last)));
  _mm512_storeu_si512(out + 192, _mm512_xor_si512(c3, _mm512_aesenclast_epi128(k3, last)));
  s.hash = reduce(fold_lanes(lo), fold_lanes(mid), fold_lanes(hi));
  s.counter = _mm_add_epi32(s.counter, _mm_set_epi32(0, 0, 0, 16));
}

// The keystream of the next counter block.
KZ_WIDE void next_keystream(WideGcmOpener::State& s, uint8_t* ks) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ks), encrypt_block(s.round_keys, counter_block(s.counter, 0)));
  s.counter = _mm_add_epi32(s.counter, _mm_set_epi32(0, 0, 0, 1));
}

KZ_WIDE void setup(WideGcmOpener::State& s, const uint8_t* key) {
  expand_key(key, s.round_keys);
  // H = E(0), bytes reversed, times x.
  __m128i h = reverse_bytes(encrypt_block(s.round_keys, _mm_setzero_si128()));
  __m128i carry = _mm_srai_epi32(_mm_shuffle_epi32(h, 0xd3), 31);
  h = _mm_add_epi64(h, h);
  carry = _mm_and_si128(carry, _mm_set_epi64x(static_cast<long long>(0xc200000000000001ULL), 1));
  h = _mm_xor_si128(h, carry);
  __m128i powers[17];
  powers[1] = h;
  for (int i = 2; i <= 16; ++i) powers[i] = gf_multiply(powers[i - 1], h);
  s.h1 = h;
  for (int k = 0; k < 4; ++k) {
    const int top = 16 - 4 * k;
    s.h_powers[k] = _mm512_inserti32x4(
        _mm512_inserti32x4(_mm512_inserti32x4(_mm512_castsi128_si512(powers[top]), powers[top - 1], 1),
                           powers[top - 2], 2),
        powers[top - 3], 3);
  }
}

KZ_WIDE void start(WideGcmOpener::State& s, const uint8_t* nonce, std::span<const uint8_t> aad) {
  uint8_t j0[16] = {};
  std::memcpy(j0, nonce, 12);
  j0[15] = 1;
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j0));
  s.tag_mask = encrypt_block(s.round_keys, first);
  s.counter = _mm_add_epi32(reverse_bytes(first), _mm_set_epi32(0, 0, 0, 1));
  s.hash = _mm_setzero_si128();
  s.aad_bytes = aad.size();
  s.text_bytes = 0;
  s.partial = 0;
  std::size_t i = 0;
  for (; i + 16 <= aad.size(); i += 16) hash_block(s, aad.data() + i);
  if (i < aad.size()) {
    uint8_t last[16] = {};
    std::memcpy(last, aad.data() + i, aad.size() - i);
    hash_block(s, last);
  }
}

KZ_WIDE void feed(WideGcmOpener::State& s, const uint8_t* in, uint8_t* out, std::size_t n) {
  s.text_bytes += n;
  // The rest of a block begun by the part before.
  while (s.partial > 0 && n > 0) {
    s.block[s.partial] = *in;
    *out++ = static_cast<uint8_t>(*in++ ^ s.keystream[s.partial]);
    --n;
    if (++s.partial == 16) {
      hash_block(s, s.block);
      s.partial = 0;
    }
  }
  for (; n >= 256; n -= 256, in += 256, out += 256) open_sixteen(s, in, out);
  for (; n >= 16; n -= 16, in += 16, out += 16) {
    uint8_t ks[16];
    next_keystream(s, ks);
    hash_block(s, in);
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_xor_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks))));
  }
  if (n > 0) {
    next_keystream(s, s.keystream);
    for (std::size_t i = 0; i < n; ++i) {
      s.block[i] = in[i];
      out[i] = static_cast<uint8_t>(in[i] ^ s.keystream[i]);
    }
    s.partial = n;
  }
}

KZ_WIDE bool end(WideGcmOpener::State& s, const uint8_t* tag) {
  if (s.partial > 0) {
    std::memset(s.block + s.partial, 0, 16 - s.partial);
    hash_block(s, s.block);
    s.partial = 0;
  }
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(s.aad_bytes * 8), static_cast<long long>(s.text_bytes * 8));
  s.hash = gf_multiply(_mm_xor_si128(s.hash, lengths), s.h1);
  uint8_t expected[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(expected), _mm_xor_si128(reverse_bytes(s.hash), s.tag_mask));
  const bool same = CRYPTO_memcmp(expected, tag, 16) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  return same;
}

}  // namespace

bool WideGcmOpener::available() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vaes") &&
           __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  }();
  return yes;
}

std::unique_ptr<WideGcmOpener> WideGcmOpener::create(std::span<const uint8_t, 32> key) {
  if (!available()) return nullptr;
  auto state = std::make_unique<State>();
  setup(*state, key.data());
  return std::unique_ptr<WideGcmOpener>(new WideGcmOpener(std::move(state)));
}

WideGcmOpener::WideGcmOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}

WideGcmOpener::~WideGcmOpener() {
  // The key schedule and the hash key's powers are key material.
  if (state_) OPENSSL_cleanse(state_.get(), sizeof(State));
}

void WideGcmOpener::begin(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad) {
  start(*state_, nonce.data(), aad);
}

void WideGcmOpener::update(std::span<const uint8_t> in, std::span<uint8_t> out) {
  feed(*state_, in.data(), out.data(), std::min(in.size(), out.size()));
}

bool WideGcmOpener::finish(std::span<const uint8_t, 16> tag) { return end(*state_, tag.data()); }

}  // namespace kz::e2e_core

#undef KZ_WIDE
