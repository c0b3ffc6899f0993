// The eighth-scale decodes of our own: whatever the bytes, they stay inside them; a lean copy of
// a file the library decodes cleanly decodes at an eighth to the same pixels, and the pictures
// made straight from the scan are the library's own eighth-scale pixels, warnings and all.
#include <turbojpeg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "images/jpeg_dc_only.hpp"
#include "images/jpeg_eighth.hpp"

namespace {

// The picture at an eighth, nothing on an error or (unless `flags` let them pass) a warning (a
// handle per decode: one that has failed is not reused).
std::optional<std::vector<uint8_t>> eighth(const std::string& jpeg, int flags = TJFLAG_STOPONWARNING,
                                           int* colour_space = nullptr) {
  tjhandle t = tjInitDecompress();
  if (!t) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  int w = 0, h = 0, sub = 0, cs = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(t, p, jpeg.size(), &w, &h, &sub, &cs) == 0 && w > 0 && h > 0 &&
      uint64_t(w) * uint64_t(h) <= (uint64_t(1) << 24)) {
    if (colour_space) *colour_space = cs;
    tjscalingfactor sf{1, 8};
    const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
    const bool grey = cs == TJCS_GRAY;
    std::vector<uint8_t> px(size_t(sw) * sh * (grey ? 1 : 3));
    if (tjDecompress2(t, p, jpeg.size(), px.data(), sw, 0, sh, grey ? TJPF_GRAY : TJPF_RGB, flags) == 0 ||
        (!(flags & TJFLAG_STOPONWARNING) && tjGetErrorCode(t) == TJERR_WARNING))
      out = std::move(px);
  }
  tjDestroy(t);
  return out;
}

}  // namespace

// Where the library reads the header of a grey or YCbCr picture, the one made from the scan, if
// any, is the library's picture; where the library then fails, there is none.
void check_direct(const std::string& original) {
  int cs = -1;
  auto want = eighth(original, 0, &cs);
  if (cs != TJCS_GRAY && cs != TJCS_YCbCr) return;
  int w = 0, h = 0;
  {
    tjhandle t = tjInitDecompress();
    int sub = 0, c = 0;
    tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(original.data()), original.size(), &w, &h,
                        &sub, &c);
    tjDestroy(t);
  }
  if (uint64_t(w) * uint64_t(h) > (uint64_t(1) << 24)) return;
  tjscalingfactor sf{1, 8};
  std::vector<uint8_t> got(size_t(TJSCALED(w, sf)) * TJSCALED(h, sf) * (cs == TJCS_GRAY ? 1 : 3));
  if (!tagloom::images::jpeg_eighth(original, cs == TJCS_GRAY ? 1 : 3, got.data())) return;
  FUZZ_CHECK(want.has_value());
  FUZZ_CHECK(got == *want);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  check_direct(original);
  auto copy = tagloom::images::jpeg_dc_only(original);
  if (!copy) return 0;
  auto want = eighth(original);
  if (!want) return 0;
  auto got = eighth(*copy);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(*got == *want);
  return 0;
}
