#include "support/blake3.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "support/blake3_lanes.hpp"

namespace tagloom {

namespace {

using namespace blake3_detail;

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

Node parent_node(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t mode) {
  Node n;
  std::memcpy(n.cv, key, sizeof n.cv);
  for (int i = 0; i < 8; ++i) {
    store32(n.block + 4 * i, left[i]);
    store32(n.block + 32 + 4 * i, right[i]);
  }
  n.counter = 0;
  n.block_len = kBlockLen;
  n.flags = kParent | mode;
  return n;
}

// The largest subtree hashed in one go: its chaining values stay on the stack (8 KiB).
constexpr size_t kMaxSubtreeChunks = 256;

constexpr size_t kMaxLanes = 16;

struct Lanes {
  LaneKernel kernel = nullptr;
  size_t width = 0;
};

Lanes lanes_of(Blake3Path path) {
#ifdef TAGLOOM_BLAKE3_X86
  if (path == Blake3Path::Avx512) return {hash_lanes_avx512, kMaxLanes};
  if (path == Blake3Path::Avx2) return {hash_lanes_avx2, 8};
  if (path == Blake3Path::Sse41) return {hash_lanes_sse41, 4};
#else
  (void)path;
#endif
  return {};
}

// `n` inputs through the kernel a full set of lanes at a time; a short last set repeats its last
// input in the spare lanes and keeps only the outputs it needs.
void hash_many(const Lanes& lanes, const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
               bool counter_step, uint32_t flags, uint32_t first_flags, uint32_t last_flags, uint8_t* out) {
  size_t i = 0;
  for (; i + lanes.width <= n; i += lanes.width)
    lanes.kernel(inputs + i, blocks, counter + (counter_step ? i : 0), counter_step, flags, first_flags, last_flags,
                 out + 32 * i);
  if (i == n) return;
  const uint8_t* padded[kMaxLanes];
  for (size_t k = 0; k < lanes.width; ++k) padded[k] = inputs[std::min(i + k, n - 1)];
  uint8_t spare[kMaxLanes * 32];
  lanes.kernel(padded, blocks, counter + (counter_step ? i : 0), counter_step, flags, first_flags, last_flags, spare);
  std::memcpy(out + 32 * i, spare, 32 * (n - i));
}

struct CpuPaths {
  bool sse41 = false, avx2 = false, avx512 = false;
  CpuPaths() {
#ifdef TAGLOOM_BLAKE3_X86
    // The runtime's own check may not have run yet when a static object hashes at start-up.
    __builtin_cpu_init();
    sse41 = __builtin_cpu_supports("sse4.1");
    avx2 = __builtin_cpu_supports("avx2");
    avx512 = __builtin_cpu_supports("avx512f");
#endif
  }
};

const CpuPaths& cpu_paths() {
  static const CpuPaths paths;
  return paths;
}

}  // namespace

bool blake3_path_supported(Blake3Path path) {
  switch (path) {
    case Blake3Path::Scalar:
      return true;
    case Blake3Path::Sse41:
      return cpu_paths().sse41;
    case Blake3Path::Avx2:
      return cpu_paths().avx2;
    case Blake3Path::Avx512:
      return cpu_paths().avx512;
  }
  return false;
}

Blake3Path blake3_best_path() {
  const CpuPaths& c = cpu_paths();
  return c.avx512 ? Blake3Path::Avx512 : c.avx2 ? Blake3Path::Avx2 : c.sse41 ? Blake3Path::Sse41 : Blake3Path::Scalar;
}

Blake3::Blake3() : Blake3(blake3_best_path()) {}

Blake3::Blake3(Blake3Path path) : path_(blake3_path_supported(path) ? path : Blake3Path::Scalar) {
  std::memcpy(key_, kIv, sizeof key_);
  reset_chunk(0);
}

Blake3::Blake3(const std::array<uint8_t, 32>& key) : path_(Blake3Path::Scalar), flags_(kKeyedHash) {
  for (int i = 0; i < 8; ++i) key_[i] = load32(key.data() + 4 * i);
  reset_chunk(0);
}

// With the current chunk empty, hashes the largest run of whole chunks from `in` that forms one
// complete subtree at this position of the tree and pushes its chaining value; returns the bytes
// taken, 0 when no run of at least two chunks fits. The last byte of the input is never taken:
// the chunk holding it may turn out to be the root.
size_t Blake3::take_whole_subtree(const uint8_t* in, size_t len) {
  const Lanes lanes = lanes_of(path_);
  if (!lanes.kernel || len <= kChunkLen) return 0;
  const uint64_t counter = chunk_.counter;
  size_t n = std::bit_floor(std::min((len - 1) / kChunkLen, kMaxSubtreeChunks));
  // A subtree of n chunks starts at a multiple of n.
  if (counter != 0) n = size_t(std::min<uint64_t>(n, counter & (~counter + 1)));
  if (n < 2) return 0;
  const uint8_t* inputs[kMaxSubtreeChunks];
  uint8_t cvs[kMaxSubtreeChunks * 32];
  for (size_t i = 0; i < n; ++i) inputs[i] = in + i * kChunkLen;
  hash_many(lanes, inputs, n, kChunkLen / kBlockLen, counter, true, 0, kChunkStart, kChunkEnd, cvs);
  // Each level's parents overwrite the front of the same buffer: parent i writes over the input
  // of parent i / 2, which a kernel call has read by then (it reads all its lanes first).
  for (size_t level = n / 2; level >= 1; level /= 2) {
    for (size_t i = 0; i < level; ++i) inputs[i] = cvs + 64 * i;
    hash_many(lanes, inputs, level, 1, 0, false, kParent, 0, 0, cvs);
  }
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = load32(cvs + 4 * i);
  push_chunk_cv(cv, (counter + n) >> std::countr_zero(n));
  reset_chunk(counter + n);
  return n * kChunkLen;
}

void Blake3::reset_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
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
    Node p = parent_node(stack_[stack_len_], cur, key_, flags_);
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
      compress_cv(cv, chunk_.block, chunk_.counter, kBlockLen, kChunkEnd | flags_);
      uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
    if (chunk_.blocks_compressed == 0 && chunk_.block_len == 0) {
      if (size_t taken = take_whole_subtree(in, len)) {
        in += taken;
        len -= taken;
        continue;
      }
    }
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | flags_;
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
  node.flags = (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd | flags_;
  for (size_t i = stack_len_; i-- > 0;) {
    uint32_t right[8];
    node.chaining_value(right);
    node = parent_node(stack_[i], right, key_, flags_);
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

std::string blake3_keyed_hex(const std::array<uint8_t, 32>& key, std::string_view bytes) {
  Blake3 h(key);
  h.update(bytes);
  auto d = h.digest();
  return hex_of(d.data(), d.size());
}

}  // namespace tagloom
