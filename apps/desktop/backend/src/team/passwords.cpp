#include "team/passwords.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "support/blake3.hpp"

namespace tagloom::team {

std::string hash_password(std::string_view salt, std::string_view password) {
  Blake3 first;
  first.update(salt);
  first.update(":");
  first.update(password);
  std::array<uint8_t, Blake3::kOutLen> h = first.digest();
  // Every round hashes the same salt followed by the last digest: one buffer, the tail rewritten.
  std::string input(salt);
  input.resize(salt.size() + h.size());
  auto* tail = reinterpret_cast<uint8_t*>(input.data() + salt.size());
  for (int i = 0; i < kHashRounds; ++i) {
    std::memcpy(tail, h.data(), h.size());
    blake3_digest(input.data(), input.size(), h.data());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(h.size() * 2);
  for (uint8_t b : h) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The length of a stored hash is no secret; the bytes are.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace tagloom::team
