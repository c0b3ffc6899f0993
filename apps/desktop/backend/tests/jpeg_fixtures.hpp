#pragma once
// JPEGs made with TurboJPEG for the tests of our own scan walks: picture content, sampling,
// restart intervals and optimised tables chosen per case.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tagloom::testkit {

// Busy: every block full of AC coefficients, long codes included. Natural: smooth shading with
// edges and a little grain, as photographs have. Flat: saturated colours, where the colour
// conversion clamps. Tiles: saturated colours in 16×16 squares, so that blocks of 4:2:0 chroma
// carry no AC term.
enum class JpegContent { Busy, Natural, Flat, Tiles };

inline std::vector<uint8_t> jpeg_test_pixels(int w, int h, int channels, JpegContent kind, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * channels);
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        s = s * 1664525u + 1013904223u;
        int v = 0;
        switch (kind) {
          case JpegContent::Busy:
            v = ((x * (3 + c) + y * (5 - c)) & 255) / 2 + int(s >> 26) * 2 + ((x / 7 + y / 5) % 3) * 20;
            break;
          case JpegContent::Natural: {
            const double fx = double(x) / w, fy = double(y) / h;
            v = int(128 + 90 * std::sin(6.0 * fx + 2.0 * c) * std::cos(4.0 * fy - c) +
                    (x > w / 3 ? 30 : -30) + (y > (h * 2) / 3 ? -40 : 10) + int(s >> 29) - 4);
            break;
          }
          case JpegContent::Flat:
            v = ((x / 9 + y / 11 + c) % 3) == 0 ? 255 : ((x / 13) % 2 ? 0 : 250);
            break;
          case JpegContent::Tiles:
            v = ((x / 16 + y / 16 * 3 + c) % 3) == 0 ? 255 : ((x / 16 + y / 16) % 2 ? 0 : 40);
            break;
        }
        px[(size_t(y) * w + x) * channels + c] = uint8_t(std::clamp(v, 0, 255));
      }
  return px;
}

// TurboJPEG takes restart intervals and optimised tables from its environment.
inline std::string encode_test_jpeg(int w, int h, int subsamp, int quality, JpegContent kind,
                                    const char* restart = nullptr, bool optimize = false, int flags = 0) {
  const int channels = subsamp == TJSAMP_GRAY ? 1 : 3;
  auto px = jpeg_test_pixels(w, h, channels, kind, uint32_t(w * 31 + h * 7 + subsamp + quality));
  if (restart) ::setenv("TJ_RESTART", restart, 1);
  if (optimize) ::setenv("TJ_OPTIMIZE", "1", 1);
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(t, px.data(), w, 0, h, channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &size, subsamp,
                       quality, flags);
  ::unsetenv("TJ_RESTART");
  ::unsetenv("TJ_OPTIMIZE");
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(t);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return bytes;
}

}  // namespace tagloom::testkit
