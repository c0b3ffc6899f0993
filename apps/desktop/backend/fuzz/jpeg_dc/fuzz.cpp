// The lean copy of a JPEG for eighth-scale decodes: whatever the bytes, it stays inside them, and a
// copy it gives of a file the library decodes cleanly decodes at an eighth to the same pixels.
#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "images/jpeg_dc_only.hpp"

namespace {

// The picture at an eighth, nothing on any error or warning (a handle per decode: one that has
// failed is not reused).
std::optional<std::vector<uint8_t>> eighth(const std::string& jpeg) {
  tjhandle t = tjInitDecompress();
  if (!t) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  int w = 0, h = 0, sub = 0, cs = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(t, p, jpeg.size(), &w, &h, &sub, &cs) == 0 && w > 0 && h > 0 &&
      uint64_t(w) * uint64_t(h) <= (uint64_t(1) << 24)) {
    tjscalingfactor sf{1, 8};
    const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
    std::vector<uint8_t> px(size_t(sw) * sh * 3);
    if (tjDecompress2(t, p, jpeg.size(), px.data(), sw, 0, sh, TJPF_RGB, TJFLAG_STOPONWARNING) == 0) out = std::move(px);
  }
  tjDestroy(t);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  auto copy = tagloom::images::jpeg_dc_only(original);
  if (!copy) return 0;
  auto want = eighth(original);
  if (!want) return 0;
  auto got = eighth(*copy);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(*got == *want);
  return 0;
}
