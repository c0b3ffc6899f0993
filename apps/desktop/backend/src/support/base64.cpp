/*
 * Converts bytes to padded Base64 text and back. Encoding splits three bytes into four 6-bit
 * values; decoding collects 6-bit values and emits a byte whenever eight bits are ready.
 */
#include "support/base64.hpp"

#include <cstdint>

namespace tagloom {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t start = out.size();
  // Sized once and written in place: no growth steps for a large body.
  out.resize(start + base64_encoded_size(bytes.size()));
  char* o = out.data() + start;
  size_t i = 0;
  // Goes through unsigned char because a signed byte of 0x80 or more would spread its sign bits
  // over its neighbours.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte left gives two characters: "M" (0x4D) splits into 19 and 16, so "TQ==".
    uint32_t v = at(i) << 16;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    // Two bytes left give three characters: "Ma" becomes "TWE=".
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    *o++ = kAlphabet[v >> 18 & 63];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = '=';
  }
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;  // padding only at the very end
      ++pad;
      continue;
    }
    // Data after padding is refused as well, so "TQ=E" gives nothing.
    if (v < 0 || pad) return std::nullopt;
    // Old bits are never cleared: they shift off the top, and the mask below picks out the current
    // byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace tagloom
