#include "support/blake3.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tagloom {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr std::array<std::array<uint8_t, 16>, 7> make_schedule() {
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (int i = 0; i < 16; ++i) s[0][i] = uint8_t(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}
// Which message word each position of each round takes: the permutation applied r times, fixed
// at compile time so the rounds read the words in place instead of shuffling them.
constexpr auto kSchedule = make_schedule();

[[gnu::always_inline]] inline void g(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t mx, uint32_t my) {
  a = a + b + mx;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 12);
  a = a + b + my;
  d = rotr(d ^ a, 8);
  c = c + d;
  b = rotr(b ^ c, 7);
}

template <int R>
[[gnu::always_inline]] inline void round_of(uint32_t* s, const uint32_t* m) {
  constexpr auto& k = kSchedule[R];
  g(s[0], s[4], s[8], s[12], m[k[0]], m[k[1]]);
  g(s[1], s[5], s[9], s[13], m[k[2]], m[k[3]]);
  g(s[2], s[6], s[10], s[14], m[k[4]], m[k[5]]);
  g(s[3], s[7], s[11], s[15], m[k[6]], m[k[7]]);
  g(s[0], s[5], s[10], s[15], m[k[8]], m[k[9]]);
  g(s[1], s[6], s[11], s[12], m[k[10]], m[k[11]]);
  g(s[2], s[7], s[8], s[13], m[k[12]], m[k[13]]);
  g(s[3], s[4], s[9], s[14], m[k[14]], m[k[15]]);
}

// The full 16-word output of the compression function.
void compress(const uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], uint32_t(counter), uint32_t(counter >> 32), block_len, flags};
  round_of<0>(s, m);
  round_of<1>(s, m);
  round_of<2>(s, m);
  round_of<3>(s, m);
  round_of<4>(s, m);
  round_of<5>(s, m);
  round_of<6>(s, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void compress_cv(uint32_t cv[8], const uint8_t block[64], uint64_t counter, uint32_t block_len, uint32_t flags) {
  uint32_t out[16];
  compress(cv, block, counter, block_len, flags, out);
  std::memcpy(cv, out, 8 * sizeof(uint32_t));
}

// A node whose compression is deferred until we know whether it is the root.
struct Node {
  uint32_t cv[8];
  uint8_t block[64];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void chaining_value(uint32_t out_cv[8]) const {
    std::memcpy(out_cv, cv, sizeof cv);
    compress_cv(out_cv, block, counter, block_len, flags);
  }
};

Node parent_node(const uint32_t left[8], const uint32_t right[8]) {
  Node n;
  std::memcpy(n.cv, kIv, sizeof n.cv);
  for (int i = 0; i < 8; ++i) {
    store32(n.block + 4 * i, left[i]);
    store32(n.block + 32 + 4 * i, right[i]);
  }
  n.counter = 0;
  n.block_len = kBlockLen;
  n.flags = kParent;
  return n;
}

}  // namespace

Blake3::Blake3() { reset_chunk(0); }

void Blake3::reset_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof chunk_.cv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  std::memset(chunk_.block, 0, sizeof chunk_.block);
}

void Blake3::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks) {
  uint32_t cur[8];
  std::memcpy(cur, cv, sizeof cur);
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    Node p = parent_node(stack_[stack_len_], cur);
    p.chaining_value(cur);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], cur, sizeof cur);
}

void Blake3::update(const void* data, size_t len) {
  auto in = static_cast<const uint8_t*>(data);
  while (len > 0) {
    size_t chunk_filled = size_t(chunk_.blocks_compressed) * kBlockLen + chunk_.block_len;
    if (chunk_filled == kChunkLen) {
      // More input follows, so the full chunk is not the last one and not the root.
      uint32_t cv[8];
      std::memcpy(cv, chunk_.cv, sizeof cv);
      compress_cv(cv, chunk_.block, chunk_.counter, kBlockLen, kChunkEnd);
      uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      compress_cv(chunk_.cv, chunk_.block, chunk_.counter, kBlockLen, flags);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      std::memset(chunk_.block, 0, sizeof chunk_.block);
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block + chunk_.block_len, in, take);
    chunk_.block_len = uint8_t(chunk_.block_len + take);
    in += take;
    len -= take;
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Node node;
  std::memcpy(node.cv, chunk_.cv, sizeof node.cv);
  std::memcpy(node.block, chunk_.block, sizeof node.block);
  node.counter = chunk_.counter;
  node.block_len = chunk_.block_len;
  node.flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  for (size_t i = stack_len_; i-- > 0;) {
    uint32_t right[8];
    node.chaining_value(right);
    node = parent_node(stack_[i], right);
  }
  uint64_t block_counter = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    uint32_t words[16];
    compress(node.cv, node.block, block_counter++, node.block_len, node.flags | kRoot, words);
    for (size_t i = 0; i < 64 && pos < out.size(); ++i, ++pos) out[pos] = uint8_t(words[i / 4] >> (8 * (i % 4)));
  }
}

std::array<uint8_t, Blake3::kOutLen> Blake3::digest() const {
  std::array<uint8_t, kOutLen> d{};
  finalize(d);
  return d;
}

namespace {
std::string hex_of(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}
}  // namespace

void blake3_digest(const void* data, size_t len, uint8_t out[Blake3::kOutLen]) {
  if (len > kBlockLen) {
    Blake3 h;
    h.update(data, len);
    h.finalize(std::span<uint8_t>(out, Blake3::kOutLen));
    return;
  }
  // A single block is a chunk and the root at once: one compression, no hasher to set up.
  uint8_t block[kBlockLen] = {};
  if (len > 0) std::memcpy(block, data, len);
  uint32_t words[16];
  compress(kIv, block, 0, uint32_t(len), kChunkStart | kChunkEnd | kRoot, words);
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, words[i]);
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  auto d = h.digest();
  return hex_of(d.data(), d.size());
}

std::string content_hash(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  auto d = h.digest();
  return hex_of(d.data(), 16);
}

}  // namespace tagloom
