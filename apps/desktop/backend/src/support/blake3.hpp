#pragma once
// BLAKE3, unkeyed or keyed: incremental, any input length, 32-byte digest or longer output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tagloom {

// The compression code a hasher runs: portable code, or whole chunks four (SSE4.1), eight (AVX2) or
// sixteen (AVX-512) at a time. Every path gives the same output.
enum class Blake3Path : uint8_t { Scalar, Sse41, Avx2, Avx512 };

// Whether this processor can run `path` (Scalar always).
bool blake3_path_supported(Blake3Path path);
// The fastest path this processor supports, checked once.
Blake3Path blake3_best_path();

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;

  Blake3();
  // Runs `path`, or the scalar code where the processor lacks it; for tests and benchmarks.
  explicit Blake3(Blake3Path path);
  // The keyed mode (a MAC); runs the portable code, as the lane kernels start from the IV.
  explicit Blake3(const std::array<uint8_t, 32>& key);
  Blake3Path path() const { return path_; }
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Writes `out.size()` bytes of output; the hasher can go on taking input afterwards.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> digest() const;

 private:
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64];
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
  };
  void reset_chunk(uint64_t counter);
  void push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks);
  size_t take_whole_subtree(const uint8_t* in, size_t len);

  Chunk chunk_;
  // One chaining value per level of the tree still waiting for its right sibling.
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
  Blake3Path path_;
  uint32_t key_[8];
  uint32_t flags_ = 0;  // the mode's flag, on every compression
};

// The 32-byte digest of `len` bytes; inputs of up to 64 bytes take a single compression.
void blake3_digest(const void* data, size_t len, uint8_t out[Blake3::kOutLen]);

// The digest of `bytes` in lower-case hexadecimal (64 characters).
std::string blake3_hex(std::string_view bytes);
// Keyed BLAKE3 of `bytes` with a 32-byte key, in lower-case hexadecimal.
std::string blake3_keyed_hex(const std::array<uint8_t, 32>& key, std::string_view bytes);
// The project's content hash: the first 16 bytes of the digest, 32 hex characters.
std::string content_hash(std::string_view bytes);

}  // namespace tagloom
