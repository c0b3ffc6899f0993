// Writes COUNT distinct camera-sized JPEGs for the data page benchmark (ui/bench/data_page.mjs):
//   bench_data_page_pictures OUT_DIR COUNT [WIDTH HEIGHT]
// Each picture has its own colours and shapes plus grain, so it compresses like a photo and no
// two share a content hash.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "images/encode.hpp"
#include "support/fs_util.hpp"

using namespace tagloom;

namespace {

// Paints each picture from its index alone, encodes it as JPEG at quality 88 and writes it under a
// numbered name, stopping at the first failure. The index is scrambled into a seed that sets the
// base colour and the disc, and the same scrambling of pixel position and seed gives the grain, so
// equal arguments give equal pixels. Every step of the scrambling can be undone, so two different
// inputs never give the same output.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

images::DecodedImage picture(uint32_t index, uint32_t w, uint32_t h) {
  images::DecodedImage img;
  img.width = w;
  img.height = h;
  img.type = images::PixelType::Rgb8;
  img.data.resize(size_t(w) * h * 3);
  // Zero scrambles to zero, which would give picture 0 a black base and a disc centred on the
  // corner; adding 1 avoids that.
  uint32_t seed = mix(index + 1);
  double cx = (seed % 1000) / 1000.0 * w, cy = ((seed >> 10) % 1000) / 1000.0 * h;
  // The radius runs from 0.1 to 0.43 of the height: 108 to about 464 pixels at 1080.
  double radius = (0.1 + ((seed >> 20) % 100) / 300.0) * h;
  uint8_t base[3] = {uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.data.data() + (size_t(y) * w + x) * 3;
      double d = std::hypot(x - cx, y - cy);
      // Unsigned arithmetic may wrap here, which is well defined. The grain lies between -12 and
      // 11 and is shared by the three channels.
      int grain = int(mix(x * 7919u + y * 104729u + seed) % 24) - 12;
      for (int c = 0; c < 3; ++c) {
        int v = base[c] + int(96.0 * x / w) - int(64.0 * y / h) + grain;
        if (d < radius) v = 255 - v;
        // Brightens every seventh 64-pixel tile along each row and column, forming diagonals that
        // shift with the index. v can leave the byte range by now, hence the clamp below.
        if (((x / 64) + (y / 64) + index) % 7 == 0) v += 40;
        p[c] = uint8_t(std::clamp(v, 0, 255));
      }
    }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " OUT_DIR COUNT [WIDTH HEIGHT]\n";
    return 2;
  }
  std::filesystem::path out = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  // A width without a height is ignored, and both defaults apply.
  long w = argc > 4 ? std::strtol(argv[3], nullptr, 10) : 1920;
  long h = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 1080;
  // Text without leading digits parses as 0 and is refused here too. At the 8192 limit one picture
  // takes about 201 MB of pixels.
  if (count <= 0 || w <= 0 || h <= 0 || w > 8192 || h > 8192) {
    std::cerr << "bad COUNT, WIDTH or HEIGHT\n";
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  for (long i = 0; i < count; ++i) {
    auto jpeg = images::encode_jpeg(picture(uint32_t(i), uint32_t(w), uint32_t(h)), 88);
    if (!jpeg) {
      std::cerr << format_error(jpeg.error()) << '\n';
      return 1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "pic_%05ld.jpg", i);
    if (auto r = write_file_atomic(out / name, *jpeg); !r) {
      std::cerr << format_error(r.error()) << '\n';
      return 1;
    }
  }
  return 0;
}
