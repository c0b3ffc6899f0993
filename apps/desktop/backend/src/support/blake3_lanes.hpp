#pragma once
// Internals shared by the portable BLAKE3 code and its vector kernels.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tagloom::blake3_detail {

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16;

constexpr std::array<std::array<uint8_t, 16>, 7> make_schedule() {
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (int i = 0; i < 16; ++i) s[0][i] = uint8_t(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}
// Which message word each position of each round takes: the permutation applied r times, fixed
// at compile time so the rounds read the words in place instead of shuffling them.
inline constexpr auto kSchedule = make_schedule();

// A lane kernel hashes one input per lane, each `blocks` 64-byte blocks long and starting from the
// IV, and writes input i's 32-byte chaining value (little-endian words) to out + 32 * i. Input i
// takes counter + i when `counter_step` is set (chunks), else `counter` (parents). Every block gets
// `flags`, the first also `first_flags`, the last also `last_flags`. All input is read before any
// output is written, so `out` may overlap the inputs of the same call.
using LaneKernel = void (*)(const uint8_t* const* inputs, size_t blocks, uint64_t counter, bool counter_step,
                            uint32_t flags, uint32_t first_flags, uint32_t last_flags, uint8_t* out);

#if defined(__x86_64__) || defined(__i386__)
#define TAGLOOM_BLAKE3_X86 1
void hash_lanes_sse41(const uint8_t* const* inputs, size_t blocks, uint64_t counter, bool counter_step,
                      uint32_t flags, uint32_t first_flags, uint32_t last_flags, uint8_t* out);
void hash_lanes_avx2(const uint8_t* const* inputs, size_t blocks, uint64_t counter, bool counter_step,
                     uint32_t flags, uint32_t first_flags, uint32_t last_flags, uint8_t* out);
void hash_lanes_avx512(const uint8_t* const* inputs, size_t blocks, uint64_t counter, bool counter_step,
                       uint32_t flags, uint32_t first_flags, uint32_t last_flags, uint8_t* out);
#endif

}  // namespace tagloom::blake3_detail
