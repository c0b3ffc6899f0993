#pragma once
// BLAKE3 (unkeyed hashing): incremental, any input length, 32-byte digest or longer output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tagloom {

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;

  Blake3();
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

  Chunk chunk_;
  // One chaining value per level of the tree still waiting for its right sibling.
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
};

// The 32-byte digest of `len` bytes; inputs of up to 64 bytes take a single compression.
void blake3_digest(const void* data, size_t len, uint8_t out[Blake3::kOutLen]);

// The digest of `bytes` in lower-case hexadecimal (64 characters).
std::string blake3_hex(std::string_view bytes);
// The project's content hash: the first 16 bytes of the digest, 32 hex characters.
std::string content_hash(std::string_view bytes);

}  // namespace tagloom
