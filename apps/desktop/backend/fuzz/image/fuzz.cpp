// Image decoding and thumbnails: a picture that decodes has the pixels its size says, at most the
// decode limit, and turns into a thumbnail that fits 256 × 256 and decodes again.
#include <cstdint>

#include "fuzz_check.hpp"
#include "images/decode.hpp"
#include "images/thumbnail.hpp"
#include "support/fs_util.hpp"

using namespace tagloom;
using namespace tagloom::images;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a name (for bytes without a signature) and whether a thumbnail is wanted.
  static const char* names[] = {"a.jpg", "a.png", "a.bmp", "a.webp", "a.tif", "a.jpeg", "a.tiff", "a"};
  fs::path name = names[data[0] & 7];
  bool thumb = data[0] & 8;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)exif_orientation(bytes);
  auto d = decode_image(bytes, name, thumb ? thumbnail_decode_options() : DecodeOptions{});
  if (!d) return 0;
  const DecodedImage& img = d->image;
  FUZZ_CHECK(img.width > 0 && img.height > 0 && d->width > 0 && d->height > 0);
  FUZZ_CHECK(uint64_t(img.width) * img.height * bytes_per_pixel(img.type) == img.data.size());
  FUZZ_CHECK(img.data.size() <= kMaxDecodedBytes);
  if (!thumb) {
    FUZZ_CHECK(img.width == d->width && img.height == d->height);
    return 0;
  }
  auto [tw, th] = thumb_size(d->width, d->height);
  FUZZ_CHECK(tw >= 1 && th >= 1 && tw <= kThumbSide && th <= kThumbSide);
  fs::path out = fuzz::fresh_dir("image") / "t.jpg";
  auto st = make_thumbnail(d->image, d->width, d->height, out);
  FUZZ_CHECK(st.has_value());
  auto back = open_image(out);
  FUZZ_CHECK(back && back->width == tw && back->height == th);
  return 0;
}
