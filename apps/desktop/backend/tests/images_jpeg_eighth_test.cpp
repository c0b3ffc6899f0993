/*
 * Holds images::jpeg_eighth, which decodes a JPEG straight to an eighth of its size, to the pixels
 * TurboJPEG gives at its own 1/8 scale, byte for byte. The tests encode pictures in memory, and
 * the comparisons take the reference from library_eighth, whose size and channel count also shape
 * the output buffer, so the reference has to be made first. The bool returned by jpeg_eighth tells
 * whether it took the file. A refusal is no error: decode_image must then still arrive at the
 * library's pixels.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "images/decode.hpp"
#include "images/jpeg_eighth.hpp"
#include "images/thumbnail.hpp"
#include "jpeg_fixtures.hpp"

namespace images_jpeg_eighth_test {

using namespace tagloom;

namespace {

using Content = testkit::JpegContent;
using testkit::encode_test_jpeg;

struct Eighth {
  int w = 0, h = 0, channels = 0;
  std::vector<uint8_t> px;  // empty when the library failed
};

// The picture at an eighth as the library decodes it (warnings let through, as the decode does).
Eighth library_eighth(const std::string& jpeg) {
  Eighth e;
  tjhandle t = tjInitDecompress();
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, sub = 0, cs = 0;
  // A header that cannot be read leaves the sizes at 0 and px empty, so callers check px before
  // they use anything else.
  if (tjDecompressHeader3(t, p, jpeg.size(), &w, &h, &sub, &cs) == 0) {
    tjscalingfactor sf{1, 8};
    // TJSCALED rounds up, so a partial block still gives a pixel: 201 x 123 becomes 26 x 16, and 5
    // x 3 becomes 1 x 1.
    e.w = TJSCALED(w, sf);
    e.h = TJSCALED(h, sf);
    e.channels = cs == TJCS_GRAY ? 1 : 3;
    e.px.resize(size_t(e.w) * e.h * e.channels);
    // A pitch of 0 packs the rows without padding, which lets whole buffers be compared. A warning
    // also returns non-zero, hence the second test before the pixels are dropped.
    if (tjDecompress2(t, p, jpeg.size(), e.px.data(), e.w, 0, e.h, e.channels == 1 ? TJPF_GRAY : TJPF_RGB,
                      0) != 0 &&
        tjGetErrorCode(t) != TJERR_WARNING)
      e.px.clear();
  }
  tjDestroy(t);
  return e;
}

// Sets every quantiser of the file's tables to `q`.
std::string requantised(std::string jpeg, uint8_t q) {
  // Starts past the two-byte start marker and looks at every offset for FF DB, the marker of a
  // quantisation table segment.
  for (size_t i = 2; i + 4 < jpeg.size(); ++i) {
    if (uint8_t(jpeg[i]) != 0xFF || uint8_t(jpeg[i + 1]) != 0xDB) continue;
    // The length is big-endian and counts its own two bytes, so the segment ends at i + 2 + len.
    // One table gives 67 (2 + 65), two in one segment give 132.
    const size_t len = size_t(uint8_t(jpeg[i + 2])) << 8 | uint8_t(jpeg[i + 3]);
    // Each 8-bit table is one byte of precision and number followed by 64 values. Counting j from
    // 1 keeps that first byte, without which the components would lose their table.
    for (size_t k = i + 4; k < i + 2 + len; k += 65)
      for (size_t j = 1; j <= 64; ++j) jpeg[k + j] = char(q);
  }
  return jpeg;
}

}  // namespace

TEST(JpegEighth, GivesTheLibrarysPixelsByteForByte) {
  struct Case {
    const char* name;
    int w, h, subsamp, quality;
    Content kind;
    // The encoder's restart setting: a plain number counts MCU rows, a B after it counts MCUs, and
    // null writes no restart markers.
    const char* restart;
    bool optimize;
  };
  // Sizes that are no multiple of the MCU exercise the cut right and bottom edges. With 4:2:0 a
  // chroma block spans 16 x 16 pixels, so it has to yield 2 x 2 samples at an eighth where a luma
  // block yields one. The 300 rows of the restart case make 19 MCU rows, enough for the marker
  // numbers 0 to 7 to wrap round.
  const Case cases[] = {
      {"4:4:4, a 1080p frame", 1920, 1080, TJSAMP_444, 88, Content::Natural, nullptr, false},
      {"4:4:4, partial blocks, restart every 5 MCUs", 201, 123, TJSAMP_444, 75, Content::Busy, "5B", false},
      {"4:2:0, chroma through the 2x2 transform", 333, 251, TJSAMP_420, 92, Content::Busy, nullptr, false},
      {"4:2:0, natural, partial MCUs both ways", 1001, 667, TJSAMP_420, 85, Content::Natural, nullptr, true},
      {"4:2:0, best quality, optimised tables", 256, 200, TJSAMP_420, 100, Content::Busy, nullptr, true},
      {"4:2:0, saturated colours", 250, 170, TJSAMP_420, 95, Content::Flat, nullptr, false},
      {"4:2:0, restart every row, 9 intervals and more", 129, 300, TJSAMP_420, 90, Content::Busy, "1", false},
      {"4:2:0, low quality", 240, 160, TJSAMP_420, 20, Content::Natural, nullptr, false},
      {"4:2:2, chroma repeated across", 210, 97, TJSAMP_422, 90, Content::Busy, "2", false},
      {"4:4:0, chroma repeated down", 97, 210, TJSAMP_440, 90, Content::Natural, nullptr, true},
      {"4:1:1, chroma repeated four times", 260, 64, TJSAMP_411, 90, Content::Busy, nullptr, false},
      {"grey, restart every 7 blocks", 199, 143, TJSAMP_GRAY, 95, Content::Busy, "7B", false},
      {"grey, saturated", 64, 48, TJSAMP_GRAY, 100, Content::Flat, nullptr, false},
      {"smaller than one block", 5, 3, TJSAMP_420, 90, Content::Busy, nullptr, false},
      {"one pixel", 1, 1, TJSAMP_444, 90, Content::Flat, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = encode_test_jpeg(c.w, c.h, c.subsamp, c.quality, c.kind, c.restart, c.optimize);
    const Eighth want = library_eighth(jpeg);
    ASSERT_FALSE(want.px.empty());
    // jpeg_eighth is given no buffer size, so the caller must provide the rounded-up width times
    // height times channels.
    std::vector<uint8_t> got(want.px.size());
    ASSERT_TRUE(images::jpeg_eighth(jpeg, want.channels, got.data()));
    EXPECT_TRUE(got == want.px);
  }
}

// Blocks far out of a picture's range, as only garbled files have: the library's scalar code
// wraps its samples, which the grey and full-sampling pictures follow; its vector code for the
// 2×2 chroma transform holds 16 bits, which such a block outgrows, so that file is left to it.
TEST(JpegEighth, BlocksOutOfRangeWrapAsTheLibrarysDo) {
  struct Case {
    const char* name;
    int subsamp;
    Content kind;
    uint8_t quantiser;
    // What jpeg_eighth must return: true when it decodes the file itself, false when it declines.
    bool taken;
  };
  const Case cases[] = {
      {"4:4:4", TJSAMP_444, Content::Busy, 255, true},
      {"grey", TJSAMP_GRAY, Content::Busy, 255, true},
      {"4:2:0", TJSAMP_420, Content::Busy, 255, false},
      // Chroma blocks with no AC term whose mean alone is out of range.
      {"4:2:0, flat blocks", TJSAMP_420, Content::Tiles, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quality 100 encodes with quantisers of 1, so a table filled with 255 makes every dequantised
    // coefficient 255 times what was encoded.
    const std::string jpeg = requantised(encode_test_jpeg(160, 120, c.subsamp, 100, c.kind), c.quantiser);
    const Eighth want = library_eighth(jpeg);
    ASSERT_FALSE(want.px.empty());
    std::vector<uint8_t> got(want.px.size());
    EXPECT_EQ(images::jpeg_eighth(jpeg, want.channels, got.data()), c.taken);
    // The buffer means nothing after a refusal, so it is compared only when the file was taken.
    if (c.taken) {
      EXPECT_TRUE(got == want.px);
    }
    // Taken or not, the decode gives the library's pixels.
    images::DecodeOptions opt;
    // An eighth of 160 is 20, so a fit of 20 with no margin lets decode_image settle on the same
    // scale as the reference.
    opt.fit_side = 20;
    opt.oversample = 1;
    auto d = images::decode_image(jpeg, "p.jpg", opt);
    ASSERT_TRUE(d) << d.error().cause;
    ASSERT_EQ(d->image.width, uint32_t(want.w));
    EXPECT_EQ(d->image.type, want.channels == 1 ? images::PixelType::Gray8 : images::PixelType::Rgb8);
    EXPECT_TRUE(d->image.data == want.px);
  }
}

TEST(JpegEighth, LeavesOtherFilesToTheLibrary) {
  const std::string plain = encode_test_jpeg(160, 120, TJSAMP_420, 90, Content::Busy);
  std::string no_quant = plain;  // the tables renamed to one no component uses
  // The low four bits of the byte after the length are the table's number. Setting bit 1 turns 0
  // into 2 and 1 into 3, while the components go on asking for the old numbers.
  for (size_t i = 2; i + 4 < no_quant.size(); ++i)
    if (uint8_t(no_quant[i]) == 0xFF && uint8_t(no_quant[i + 1]) == 0xDB)
      no_quant[i + 4] = char(uint8_t(no_quant[i + 4]) | 2);
  struct Case {
    const char* name;
    std::string bytes;
    int channels;
  };
  // The cut scan gets an end marker, so the file still closes properly and only its entropy data
  // runs out. The channel count must match the file's own: grey is not widened to colour, nor
  // colour reduced to grey.
  const Case cases[] = {
      {"progressive",
       encode_test_jpeg(160, 120, TJSAMP_420, 90, Content::Busy, nullptr, false, TJFLAG_PROGRESSIVE), 3},
      {"a quantisation table missing", no_quant, 3},
      {"the scan cut short", plain.substr(0, plain.size() / 2) + "\xFF\xD9", 3},
      {"grey asked for in colour", encode_test_jpeg(64, 64, TJSAMP_GRAY, 90, Content::Busy), 3},
      {"colour asked for in grey", plain, 1},
      {"four channels", plain, 4},
      {"nothing", std::string(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 160 x 120 at an eighth is 20 x 15. Room for four channels and some slack covers every case
    // here, even if pixels are written before the file is declined.
    std::vector<uint8_t> out(size_t(20) * 15 * 4 + 64);
    EXPECT_FALSE(images::jpeg_eighth(c.bytes, c.channels, out.data()));
  }
}

// The thumbnail decode of a grey picture at an eighth: grey pixels, the library's.
TEST(JpegEighth, ThumbnailDecodeOfAGreyPicture) {
  const std::string jpeg = encode_test_jpeg(2048, 400, TJSAMP_GRAY, 90, Content::Natural);
  auto d = images::decode_image(jpeg, "p.jpg", images::thumbnail_decode_options());
  ASSERT_TRUE(d) << d.error().cause;
  const Eighth want = library_eighth(jpeg);
  // 2048 x 400 comes to 256 x 50 at an eighth. A different size would mean another scale was
  // picked, and the pixel comparison below would say little.
  ASSERT_EQ(d->image.width, uint32_t(want.w));
  ASSERT_EQ(d->image.height, uint32_t(want.h));
  EXPECT_EQ(d->image.type, images::PixelType::Gray8);
  EXPECT_TRUE(d->image.data == want.px);
}

}  // namespace images_jpeg_eighth_test
