// BLAKE3 lane kernels: one input per 32-bit vector lane, so the G function runs on four (SSE4.1),
// eight (AVX2) or sixteen (AVX-512) inputs at once with the message words transposed across the
// lanes. They are
// compiled for their instruction set here and only called after the processor has been checked,
// so the rest of the build needs no special flags. Clang ignores GCC's target pragma and takes the
// same target as an attribute on every function of the region.
#include "support/blake3_lanes.hpp"

#ifdef TAGLOOM_BLAKE3_X86

#include <immintrin.h>

namespace tagloom::blake3_detail {

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

namespace {

using V4 = __m128i;

[[gnu::always_inline]] inline V4 add4(V4 a, V4 b) { return _mm_add_epi32(a, b); }
[[gnu::always_inline]] inline V4 xor4(V4 a, V4 b) { return _mm_xor_si128(a, b); }
// Rotations by whole bytes are a byte shuffle; the others need two shifts.
[[gnu::always_inline]] inline V4 rot16_4(V4 x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
[[gnu::always_inline]] inline V4 rot8_4(V4 x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
[[gnu::always_inline]] inline V4 rot12_4(V4 x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
[[gnu::always_inline]] inline V4 rot7_4(V4 x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

[[gnu::always_inline]] inline void g4(V4& a, V4& b, V4& c, V4& d, V4 mx, V4 my) {
  a = add4(add4(a, b), mx);
  d = rot16_4(xor4(d, a));
  c = add4(c, d);
  b = rot12_4(xor4(b, c));
  a = add4(add4(a, b), my);
  d = rot8_4(xor4(d, a));
  c = add4(c, d);
  b = rot7_4(xor4(b, c));
}

template <int R>
[[gnu::always_inline]] inline void round4(V4* s, const V4* m) {
  constexpr auto& k = kSchedule[R];
  g4(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
  g4(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
  g4(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
  g4(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
  g4(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
  g4(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
  g4(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
  g4(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

// Rows become columns: word j of row i moves to word i of row j.
[[gnu::always_inline]] inline void transpose4(V4& r0, V4& r1, V4& r2, V4& r3) {
  V4 t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
  V4 t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t2);
  r1 = _mm_unpackhi_epi64(t0, t2);
  r2 = _mm_unpacklo_epi64(t1, t3);
  r3 = _mm_unpackhi_epi64(t1, t3);
}

[[gnu::always_inline]] inline V4 load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V4*>(p)); }

}  // namespace

void hash_lanes_sse41(const uint8_t* const* in, size_t blocks, uint64_t counter, bool counter_step, uint32_t flags,
                      uint32_t first_flags, uint32_t last_flags, uint8_t* out) {
  V4 h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(int(kIv[i]));
  alignas(16) uint32_t lo[4], hi[4];
  for (int l = 0; l < 4; ++l) {
    uint64_t c = counter + (counter_step ? uint64_t(l) : 0);
    lo[l] = uint32_t(c);
    hi[l] = uint32_t(c >> 32);
  }
  const V4 counter_lo = _mm_load_si128(reinterpret_cast<const V4*>(lo));
  const V4 counter_hi = _mm_load_si128(reinterpret_cast<const V4*>(hi));
  const V4 block_len = _mm_set1_epi32(int(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    const size_t off = b * kBlockLen;
    V4 m[16];
    // See the AVX2 kernel: the next call's chunks, one line per lane and block.
    for (int l = 0; l < 4; ++l) _mm_prefetch(reinterpret_cast<const char*>(in[l] + off + 4 * kChunkLen), _MM_HINT_T0);
    for (int q = 0; q < 4; ++q) {
      m[4 * q] = load4(in[0] + off + 16 * q);
      m[4 * q + 1] = load4(in[1] + off + 16 * q);
      m[4 * q + 2] = load4(in[2] + off + 16 * q);
      m[4 * q + 3] = load4(in[3] + off + 16 * q);
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    uint32_t f = flags | (b == 0 ? first_flags : 0) | (b + 1 == blocks ? last_flags : 0);
    V4 s[16] = {h[0],
                h[1],
                h[2],
                h[3],
                h[4],
                h[5],
                h[6],
                h[7],
                _mm_set1_epi32(int(kIv[0])),
                _mm_set1_epi32(int(kIv[1])),
                _mm_set1_epi32(int(kIv[2])),
                _mm_set1_epi32(int(kIv[3])),
                counter_lo,
                counter_hi,
                block_len,
                _mm_set1_epi32(int(f))};
    round4<0>(s, m);
    round4<1>(s, m);
    round4<2>(s, m);
    round4<3>(s, m);
    round4<4>(s, m);
    round4<5>(s, m);
    round4<6>(s, m);
    for (int i = 0; i < 8; ++i) h[i] = xor4(s[i], s[i + 8]);
  }
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int l = 0; l < 4; ++l) {
    _mm_storeu_si128(reinterpret_cast<V4*>(out + 32 * l), h[l]);
    _mm_storeu_si128(reinterpret_cast<V4*>(out + 32 * l + 16), h[l + 4]);
  }
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace {

using V8 = __m256i;

[[gnu::always_inline]] inline V8 add8(V8 a, V8 b) { return _mm256_add_epi32(a, b); }
[[gnu::always_inline]] inline V8 xor8(V8 a, V8 b) { return _mm256_xor_si256(a, b); }
[[gnu::always_inline]] inline V8 rot16_8(V8 x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
[[gnu::always_inline]] inline V8 rot8_8(V8 x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
[[gnu::always_inline]] inline V8 rot12_8(V8 x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
[[gnu::always_inline]] inline V8 rot7_8(V8 x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

[[gnu::always_inline]] inline void g8(V8& a, V8& b, V8& c, V8& d, V8 mx, V8 my) {
  a = add8(add8(a, b), mx);
  d = rot16_8(xor8(d, a));
  c = add8(c, d);
  b = rot12_8(xor8(b, c));
  a = add8(add8(a, b), my);
  d = rot8_8(xor8(d, a));
  c = add8(c, d);
  b = rot7_8(xor8(b, c));
}

template <int R>
[[gnu::always_inline]] inline void round8(V8* s, const V8* m) {
  constexpr auto& k = kSchedule[R];
  g8(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
  g8(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
  g8(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
  g8(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
  g8(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
  g8(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
  g8(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
  g8(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

// An 8 × 8 transpose of 32-bit words: pairs, then quads within each 128-bit half, then the halves.
[[gnu::always_inline]] inline void transpose8(V8* r) {
  V8 t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  V8 t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  V8 t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  V8 t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  V8 u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  V8 u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  V8 u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  V8 u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

[[gnu::always_inline]] inline V8 load8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V8*>(p)); }

}  // namespace

void hash_lanes_avx2(const uint8_t* const* in, size_t blocks, uint64_t counter, bool counter_step, uint32_t flags,
                     uint32_t first_flags, uint32_t last_flags, uint8_t* out) {
  V8 h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(kIv[i]));
  alignas(32) uint32_t lo[8], hi[8];
  for (int l = 0; l < 8; ++l) {
    uint64_t c = counter + (counter_step ? uint64_t(l) : 0);
    lo[l] = uint32_t(c);
    hi[l] = uint32_t(c >> 32);
  }
  const V8 counter_lo = _mm256_load_si256(reinterpret_cast<const V8*>(lo));
  const V8 counter_hi = _mm256_load_si256(reinterpret_cast<const V8*>(hi));
  const V8 block_len = _mm256_set1_epi32(int(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    const size_t off = b * kBlockLen;
    V8 m[16];
    for (int l = 0; l < 8; ++l) {
      // Runs of chunks lie back to back, so eight chunks on is what the next call reads; with
      // eight interleaved streams the hardware prefetcher alone leaves us waiting on memory.
      _mm_prefetch(reinterpret_cast<const char*>(in[l] + off + 8 * kChunkLen), _MM_HINT_T0);
      m[l] = load8(in[l] + off);
      m[l + 8] = load8(in[l] + off + 32);
    }
    transpose8(m);
    transpose8(m + 8);
    uint32_t f = flags | (b == 0 ? first_flags : 0) | (b + 1 == blocks ? last_flags : 0);
    V8 s[16] = {h[0],
                h[1],
                h[2],
                h[3],
                h[4],
                h[5],
                h[6],
                h[7],
                _mm256_set1_epi32(int(kIv[0])),
                _mm256_set1_epi32(int(kIv[1])),
                _mm256_set1_epi32(int(kIv[2])),
                _mm256_set1_epi32(int(kIv[3])),
                counter_lo,
                counter_hi,
                block_len,
                _mm256_set1_epi32(int(f))};
    round8<0>(s, m);
    round8<1>(s, m);
    round8<2>(s, m);
    round8<3>(s, m);
    round8<4>(s, m);
    round8<5>(s, m);
    round8<6>(s, m);
    for (int i = 0; i < 8; ++i) h[i] = xor8(s[i], s[i + 8]);
  }
  transpose8(h);
  for (int l = 0; l < 8; ++l) _mm256_storeu_si256(reinterpret_cast<V8*>(out + 32 * l), h[l]);
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
// GCC 12's own AVX-512 header leaves its "undefined" vectors uninitialised on purpose and then
// warns about them once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using V16 = __m512i;

[[gnu::always_inline]] inline V16 add16(V16 a, V16 b) { return _mm512_add_epi32(a, b); }
[[gnu::always_inline]] inline V16 xor16(V16 a, V16 b) { return _mm512_xor_si512(a, b); }

// AVX-512 rotates in one instruction, which is most of its gain over AVX2 beside the width.
[[gnu::always_inline]] inline void g16(V16& a, V16& b, V16& c, V16& d, V16 mx, V16 my) {
  a = add16(add16(a, b), mx);
  d = _mm512_ror_epi32(xor16(d, a), 16);
  c = add16(c, d);
  b = _mm512_ror_epi32(xor16(b, c), 12);
  a = add16(add16(a, b), my);
  d = _mm512_ror_epi32(xor16(d, a), 8);
  c = add16(c, d);
  b = _mm512_ror_epi32(xor16(b, c), 7);
}

template <int R>
[[gnu::always_inline]] inline void round16(V16* s, const V16* m) {
  constexpr auto& k = kSchedule[R];
  g16(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
  g16(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
  g16(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
  g16(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
  g16(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
  g16(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
  g16(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
  g16(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

// A 16 × 16 transpose of 32-bit words. After the two unpack steps, u[4 * g + w] holds, in its
// 128-bit lane k, word 4k + w of rows 4g .. 4g + 3; two shuffles of whole 128-bit lanes gather
// the four groups' lane k into row 4k + w.
[[gnu::always_inline]] inline void transpose16(V16* r) {
  V16 t[16], u[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int w = 0; w < 4; ++w) {
    // lanes 0 and 2 of groups 0, 1 (x) and 2, 3 (x2); lanes 1 and 3 likewise (y, y2)
    V16 x = _mm512_shuffle_i32x4(u[w], u[4 + w], _MM_SHUFFLE(2, 0, 2, 0));
    V16 y = _mm512_shuffle_i32x4(u[w], u[4 + w], _MM_SHUFFLE(3, 1, 3, 1));
    V16 x2 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], _MM_SHUFFLE(2, 0, 2, 0));
    V16 y2 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], _MM_SHUFFLE(3, 1, 3, 1));
    r[w] = _mm512_shuffle_i32x4(x, x2, _MM_SHUFFLE(2, 0, 2, 0));
    r[4 + w] = _mm512_shuffle_i32x4(y, y2, _MM_SHUFFLE(2, 0, 2, 0));
    r[8 + w] = _mm512_shuffle_i32x4(x, x2, _MM_SHUFFLE(3, 1, 3, 1));
    r[12 + w] = _mm512_shuffle_i32x4(y, y2, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

}  // namespace

void hash_lanes_avx512(const uint8_t* const* in, size_t blocks, uint64_t counter, bool counter_step, uint32_t flags,
                       uint32_t first_flags, uint32_t last_flags, uint8_t* out) {
  V16 h[16];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(int(kIv[i]));
  alignas(64) uint32_t lo[16], hi[16];
  for (int l = 0; l < 16; ++l) {
    uint64_t c = counter + (counter_step ? uint64_t(l) : 0);
    lo[l] = uint32_t(c);
    hi[l] = uint32_t(c >> 32);
  }
  const V16 counter_lo = _mm512_load_si512(lo);
  const V16 counter_hi = _mm512_load_si512(hi);
  const V16 block_len = _mm512_set1_epi32(int(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    const size_t off = b * kBlockLen;
    V16 m[16];
    for (int l = 0; l < 16; ++l) {
      // as in the AVX2 kernel: the next call's chunks
      _mm_prefetch(reinterpret_cast<const char*>(in[l] + off + 16 * kChunkLen), _MM_HINT_T0);
      m[l] = _mm512_loadu_si512(in[l] + off);
    }
    transpose16(m);
    uint32_t f = flags | (b == 0 ? first_flags : 0) | (b + 1 == blocks ? last_flags : 0);
    V16 s[16] = {h[0],
                 h[1],
                 h[2],
                 h[3],
                 h[4],
                 h[5],
                 h[6],
                 h[7],
                 _mm512_set1_epi32(int(kIv[0])),
                 _mm512_set1_epi32(int(kIv[1])),
                 _mm512_set1_epi32(int(kIv[2])),
                 _mm512_set1_epi32(int(kIv[3])),
                 counter_lo,
                 counter_hi,
                 block_len,
                 _mm512_set1_epi32(int(f))};
    round16<0>(s, m);
    round16<1>(s, m);
    round16<2>(s, m);
    round16<3>(s, m);
    round16<4>(s, m);
    round16<5>(s, m);
    round16<6>(s, m);
    for (int i = 0; i < 8; ++i) h[i] = xor16(s[i], s[i + 8]);
  }
  // Eight rows padded to sixteen: after the transpose, row l starts with lane l's eight words.
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transpose16(h);
  for (int l = 0; l < 16; ++l)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * l), _mm512_castsi512_si256(h[l]));
}

#pragma GCC diagnostic pop
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

}  // namespace tagloom::blake3_detail

#endif
