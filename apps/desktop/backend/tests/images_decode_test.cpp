#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "harness_client.hpp"
#include "image_fixtures.hpp"
#include "images/decode.hpp"
#include "images/encode.hpp"
#include "images/thumbnail.hpp"

namespace images_decode_test {

using namespace tagloom;
using namespace tagloom::testkit;
using images::PixelType;

namespace {

// The 8-bit RGB colour at (x, y) of any decoded picture.
Rgb at(const images::DecodedImage& img, uint32_t x, uint32_t y) {
  auto rgb = images::to_rgb8(img);
  const uint8_t* p = rgb.data.data() + (size_t(y) * rgb.width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b, int tol = 40) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

std::string show(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Quadrant centres of an upright picture: TL, TR, BL, BR.
std::vector<Rgb> corners(const images::DecodedImage& img) {
  uint32_t w = img.width, h = img.height;
  return {at(img, w / 4, h / 4), at(img, 3 * w / 4, h / 4), at(img, w / 4, 3 * h / 4), at(img, 3 * w / 4, 3 * h / 4)};
}

}  // namespace

TEST(ImageDecode, EveryFormatAndLayout) {
  TempDir dir;
  const uint32_t W = 64, H = 32;
  auto rgb = quadrants(W, H, 3), rgba = quadrants(W, H, 4), gray = quadrants(W, H, 1), ga = quadrants(W, H, 2);
  // Transparent pixels keep their colour.
  for (size_t i = 3; i < rgba.size(); i += 8) rgba[i] = 0;
  std::vector<uint16_t> pal(768, 0);
  for (int i = 0; i < 256; ++i) pal[i] = pal[256 + i] = pal[512 + i] = uint16_t(i * 257);
  auto native16 = [](const std::vector<uint8_t>& px) {
    std::vector<uint8_t> out(px.size() * 2);
    for (size_t i = 0; i < px.size(); ++i) {
      uint16_t v = uint16_t(px[i] * 257);
      std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    PixelType type;
    bool gray;
  };
  std::vector<Case> cases = {
      {"rgb.jpg", jpeg_bytes(rgb, W, H), PixelType::Rgb8, false},
      {"gray.jpg", jpeg_bytes(gray, W, H, 1), PixelType::Gray8, true},
      {"rgb.png", png_bytes({W, H, PNG_COLOR_TYPE_RGB, 8, rgb}), PixelType::Rgb8, false},
      {"rgba.png", png_bytes({W, H, PNG_COLOR_TYPE_RGBA, 8, rgba}), PixelType::Rgba8, false},
      {"rgb16.png", png_bytes({W, H, PNG_COLOR_TYPE_RGB, 16, widen16(rgb)}), PixelType::Rgb16, false},
      {"ga16.png", png_bytes({W, H, PNG_COLOR_TYPE_GRAY_ALPHA, 16, widen16(ga)}), PixelType::GrayAlpha16, true},
      {"interlaced.png", png_bytes({W, H, PNG_COLOR_TYPE_RGB, 8, rgb, 0, true}), PixelType::Rgb8, false},
      {"rgb.webp", webp_bytes(rgb, W, H, false), PixelType::Rgb8, false},
      // The lossless encoder may rewrite colours under zero alpha, so this one stays opaque,
      // and an opaque picture is stored without alpha.
      {"opaque.webp", webp_bytes(quadrants(W, H, 4), W, H, true), PixelType::Rgb8, false},
      {"rgb.bmp", bmp_bytes(rgba, W, H, 24), PixelType::Rgb8, false},
      {"rgba.bmp", bmp_bytes(rgba, W, H, 32), PixelType::Rgba8, false},
      {"rgb.tif", tiff_bytes({W, H, 3, 8, PHOTOMETRIC_RGB, rgb}, dir / "a.tif"), PixelType::Rgb8, false},
      {"rgba16.tif", tiff_bytes({W, H, 4, 16, PHOTOMETRIC_RGB, native16(rgba)}, dir / "b.tif"), PixelType::Rgba16,
       false},
      {"gray16.tif", tiff_bytes({W, H, 1, 16, PHOTOMETRIC_MINISBLACK, native16(gray)}, dir / "c.tif"),
       PixelType::Gray16, true},
      {"tiled.tif", tiff_bytes({W, H, 3, 8, PHOTOMETRIC_RGB, rgb, 1, true}, dir / "d.tif"), PixelType::Rgb8, false},
      {"palette.tif", tiff_bytes({W, H, 1, 8, PHOTOMETRIC_PALETTE, gray, 1, false, pal}, dir / "e.tif"),
       PixelType::Rgba8, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto img = images::open_image(dir / c.name);
    ASSERT_TRUE(img) << format_error(img.error());
    EXPECT_EQ(img->width, W);
    EXPECT_EQ(img->height, H);
    EXPECT_EQ(img->type, c.type);
    auto q = corners(*img);
    auto expect = [&](Rgb want) {
      if (!c.gray) return want;
      uint8_t v = uint8_t((want.r + want.g + want.b) / 3);
      return Rgb{v, v, v};
    };
    EXPECT_TRUE(near(q[0], expect(kRed))) << show(q[0]);
    EXPECT_TRUE(near(q[1], expect(kGreen))) << show(q[1]);
    EXPECT_TRUE(near(q[2], expect(kBlue))) << show(q[2]);
    EXPECT_TRUE(near(q[3], expect(kWhite))) << show(q[3]);
  }
}

TEST(ImageDecode, SixteenBitAndAlphaSamplesSurvive) {
  TempDir dir;
  // One pixel whose 16-bit value does not fit 8 bits, one fully transparent pixel with a colour.
  std::vector<uint8_t> be = {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF, 0x00, 0x00};  // gray+alpha, 2 pixels
  write_file(dir / "ga.png", png_bytes({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, be}));
  auto img = images::open_image(dir / "ga.png").value();
  ASSERT_EQ(img.type, PixelType::GrayAlpha16);
  uint16_t s[4];
  std::memcpy(s, img.data.data(), 8);
  EXPECT_EQ(s[0], 0x1234);
  EXPECT_EQ(s[1], 0xABCD);
  EXPECT_EQ(s[3], 0);
  EXPECT_EQ(at(img, 1, 0).r, 255) << "the colour under zero alpha is kept, not blended";

  std::vector<uint8_t> px = {200, 100, 50, 0, 10, 20, 30, 128};
  std::vector<uint8_t> n16(16);
  for (size_t i = 0; i < px.size(); ++i) {
    uint16_t v = uint16_t(px[i] * 257);
    std::memcpy(n16.data() + 2 * i, &v, 2);
  }
  write_file(dir / "a.tif", tiff_bytes({2, 1, 4, 16, PHOTOMETRIC_RGB, n16}, dir / "scratch.tif"));
  auto t = images::open_image(dir / "a.tif").value();
  ASSERT_EQ(t.type, PixelType::Rgba16);
  EXPECT_TRUE(near(at(t, 0, 0), {200, 100, 50}, 0)) << "unassociated alpha is not multiplied in";
}

TEST(ImageDecode, OrientationTurnsThePictureUpright) {
  TempDir dir;
  const uint32_t W = 64, H = 32;
  std::string jpeg = jpeg_bytes(quadrants(W, H, 3), W, H);
  // Stored quadrants TL red, TR green, BL blue, BR white; the upright TL and TR for each tag.
  struct Case {
    int orientation;
    Rgb tl, tr;
  };
  std::vector<Case> cases = {{1, kRed, kGreen},  {2, kGreen, kRed}, {3, kWhite, kBlue}, {4, kBlue, kWhite},
                             {5, kRed, kBlue},   {6, kBlue, kRed},  {7, kWhite, kGreen}, {8, kGreen, kWhite},
                             {0, kRed, kGreen},  {9, kRed, kGreen}};
  for (auto& c : cases) {
    for (bool le : {false, true}) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (le ? " II" : " MM"));
      write_file(dir / "o.jpg", with_exif(jpeg, c.orientation, le));
      auto img = images::open_image(dir / "o.jpg").value();
      bool turned = c.orientation >= 5 && c.orientation <= 8;
      EXPECT_EQ(img.width, turned ? H : W);
      EXPECT_EQ(img.height, turned ? W : H);
      auto q = corners(img);
      EXPECT_TRUE(near(q[0], c.tl)) << show(q[0]);
      EXPECT_TRUE(near(q[1], c.tr)) << show(q[1]);
    }
  }
  // The same tag carried by PNG and TIFF.
  write_file(dir / "o.png", png_bytes({W, H, PNG_COLOR_TYPE_RGB, 8, quadrants(W, H, 3), 6}));
  write_file(dir / "o.tif", tiff_bytes({W, H, 3, 8, PHOTOMETRIC_RGB, quadrants(W, H, 3), 6}, dir / "s.tif"));
  for (auto name : {"o.png", "o.tif"}) {
    SCOPED_TRACE(name);
    auto img = images::open_image(dir / name).value();
    EXPECT_EQ(img.width, H);
    EXPECT_EQ(img.height, W);
    EXPECT_TRUE(near(corners(img)[0], kBlue));
  }
}

TEST(ImageDecode, SignatureWinsAndBadInputFails) {
  TempDir dir;
  auto rgb = quadrants(16, 8, 3);
  std::string png = png_bytes({16, 8, PNG_COLOR_TYPE_RGB, 8, rgb});
  std::string jpeg = jpeg_bytes(rgb, 16, 8);
  // A PNG header claiming 20000 × 20000 RGBA (1.6 GB) with no pixel data behind it.
  std::string huge_png = png_bytes({1, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4}});
  {
    auto put32 = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) huge_png[off + i] = char(v >> (24 - 8 * i));
    };
    put32(16, 20000);
    put32(20, 20000);
    uint32_t crc = 0xFFFFFFFF;  // the chunk CRC (CRC-32, reflected 0xEDB88320)
    for (size_t i = 12; i < 29; ++i) {
      crc ^= uint8_t(huge_png[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    put32(29, ~crc);
  }
  // A JPEG whose frame header says 30000 × 30000.
  std::string huge_jpeg = jpeg;
  for (size_t i = 2; i + 9 < huge_jpeg.size(); ++i)
    if (uint8_t(huge_jpeg[i]) == 0xFF && uint8_t(huge_jpeg[i + 1]) == 0xC0) {
      huge_jpeg[i + 5] = char(30000 >> 8);
      huge_jpeg[i + 6] = char(30000 & 255);
      huge_jpeg[i + 7] = char(30000 >> 8);
      huge_jpeg[i + 8] = char(30000 & 255);
      break;
    }
  std::string huge_bmp = bmp_bytes(quadrants(2, 2, 4), 2, 2, 24);
  huge_bmp[18] = huge_bmp[19] = char(0xFF);
  huge_bmp[20] = 0x7F;  // width 8388607
  huge_bmp[22] = huge_bmp[23] = char(0xFF);  // height 65535
  std::string corrupt_jpeg = jpeg.substr(0, 20) + std::string(300, '\x55');

  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"png-named.jpg", png, true, ""},
      {"jpeg-named.png", jpeg, true, ""},
      {"jpeg-named.txt", jpeg, true, ""},
      {"noext", png, true, ""},
      {"corrupt.jpg", corrupt_jpeg, false, ""},
      {"garbage.png", std::string(100, 'x'), false, ""},
      {"garbage.xyz", std::string(100, 'x'), false, "format could not be determined"},
      {"truncated.png", png.substr(0, png.size() / 2), false, ""},
      {"empty.bmp", "", false, ""},
      {"huge.png", huge_png, false, "512 MiB"},
      {"huge.jpg", huge_jpeg, false, "512 MiB"},
      {"huge.bmp", huge_bmp, false, "512 MiB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto img = images::open_image(dir / c.name);
    ASSERT_EQ(bool(img), c.ok) << (img ? "" : format_error(img.error()));
    if (!c.ok) {
      EXPECT_EQ(img.error().kind, ErrorKind::Image);
      EXPECT_EQ(format_error(img.error()).rfind("图片解码失败：", 0), 0u) << format_error(img.error());
      EXPECT_NE(img.error().cause.find(c.error_part), std::string::npos) << img.error().cause;
    } else {
      EXPECT_EQ(img->width, 16u);
    }
  }
  auto missing = images::open_image(dir / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

namespace {
// A TIFF written by hand, as a few hundred bytes can be: its strips' bytes one after another,
// each with the length StripByteCounts declares for it; no BitsPerSample (so one bit, bilevel) and
// no RowsPerStrip (so all rows in one strip), unless `bits` or `rows` say otherwise.
struct HandStrip {
  std::string bytes;
  uint32_t declared;
};
std::string hand_tiff(uint32_t w, uint32_t h, uint16_t compression, const std::vector<HandStrip>& strips,
                      uint16_t bits = 0, uint32_t rows = 0) {
  const uint32_t n = uint32_t(strips.size());
  size_t entries = 6 + (bits ? 1 : 0) + (rows ? 1 : 0);
  const uint32_t arrays_at = 8 + 2 + 12 * uint32_t(entries) + 4;
  const uint32_t data_at = arrays_at + (n > 1 ? 8 * n : 0);
  std::vector<uint32_t> offsets;
  uint32_t at = data_at;
  for (auto& s : strips) {
    offsets.push_back(at);
    at += uint32_t(s.bytes.size());
  }
  // tag, type (3 short, 4 long), count, value or where the values are
  std::vector<std::array<uint32_t, 4>> tags = {{256, 4, 1, w}, {257, 4, 1, h}, {259, 3, 1, compression}, {262, 3, 1, 1}};
  tags.push_back({273, 4, n, n > 1 ? arrays_at : offsets[0]});
  if (bits) tags.push_back({258, 3, 1, bits});
  if (rows) tags.push_back({278, 4, 1, rows});
  tags.push_back({279, 4, n, n > 1 ? arrays_at + 4 * n : strips[0].declared});
  std::sort(tags.begin(), tags.end());
  std::string out = "II*";
  out.push_back('\0');
  auto put = [&](uint64_t v, int k) {
    for (int i = 0; i < k; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  put(8, 4);
  put(tags.size(), 2);
  for (auto& t : tags) {
    put(t[0], 2);
    put(t[1], 2);
    put(t[2], 4);
    put(t[3], 4);
  }
  put(0, 4);
  if (n > 1) {
    for (auto o : offsets) put(o, 4);
    for (auto& s : strips) put(s.declared, 4);
  }
  for (auto& s : strips) out += s.bytes;
  return out;
}
}  // namespace

// 355 bytes declaring 2054 × 65283 bilevel pixels (536 MB as RGBA, just under the cap) in strips of
// one row, of which it holds the first: refused before any pixel is allocated, not read as a
// picture of blank rows. Strips shorter than their rows are refused too, and a damaged compressed
// strip ends the read.
TEST(ImageDecode, TiffStripsMustHoldTheirRows) {
  // One row per strip, and the file holds the first row's strip alone.
  const std::string tiny = hand_tiff(2054, 65283, COMPRESSION_NONE, {{std::string(257, '\x55'), 257}}, 0, 1);
  ASSERT_EQ(tiny.size(), 355u);
  const std::string row(2, '\x0f');  // 16 pixels of one bit
  // Runs of 0x55 for two of four rows, then nothing.
  const std::string packbits = std::string("\xff\x55", 2) + std::string("\xff\x55", 2);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error_part;  // empty: decodes
  };
  // (The reader takes the length of a lone strip too short for its rows for a mistake and counts
  // the rows instead: the file then ends before the strip does.)
  const std::vector<Case> cases = {
      {"the 355-byte picture", tiny, "missing"},
      {"a strip past the end of the file", hand_tiff(16, 4, COMPRESSION_NONE, {{row, 8}}), "ends before its strips do"},
      {"a lone strip declared empty", hand_tiff(16, 4, COMPRESSION_NONE, {{"", 0}}), "ends before its strips do"},
      {"a strip shorter than its rows", hand_tiff(16, 4, COMPRESSION_NONE, {{row + row, 4}, {row, 2}}, 1, 2),
       "shorter than its rows"},
      {"a strip declared empty", hand_tiff(16, 4, COMPRESSION_NONE, {{row + row, 4}, {"", 0}}, 1, 2), "missing"},
      {"whole strips, one bit a sample", hand_tiff(16, 4, COMPRESSION_NONE, {{row + row, 4}, {row + row, 4}}, 1, 2), ""},
      {"a whole strip, eight bits a sample", hand_tiff(4, 2, COMPRESSION_NONE, {{std::string(8, '\x80'), 8}}, 8), ""},
      {"a packed strip that ends early", hand_tiff(16, 4, COMPRESSION_PACKBITS, {{packbits, 4}}), "PackBits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = images::decode_image(c.bytes, "x.tif");
    if (c.error_part.empty()) {
      ASSERT_TRUE(d) << format_error(d.error());
      continue;
    }
    ASSERT_FALSE(d) << d->width << "x" << d->height;
    EXPECT_EQ(d.error().kind, ErrorKind::Image);
    EXPECT_NE(d.error().cause.find(c.error_part), std::string::npos) << d.error().cause;
  }
  EXPECT_EQ(images::decode_budget().available(), images::kDecodeBudgetBytes);
}

// Stray bytes between two header segments make the library warn ("extraneous bytes before marker"),
// as files from some cameras and editors do; such a picture decodes as the clean file does, whole
// and at a thumbnail's scale.
TEST(ImageDecode, AWarningInTheHeaderStillGivesThePicture) {
  // large enough for a thumbnail's decode to take the eighth scale
  auto rgb = quadrants(2048, 1536, 3);
  const std::string clean = jpeg_bytes(rgb, 2048, 1536);
  const size_t table = clean.find("\xFF\xDB");
  ASSERT_NE(table, std::string::npos);
  const std::string stray = clean.substr(0, table) + std::string("\x00\x01\x02", 3) + clean.substr(table);
  for (bool thumb : {false, true}) {
    SCOPED_TRACE(thumb ? "thumbnail" : "whole");
    const auto opt = thumb ? images::thumbnail_decode_options() : images::DecodeOptions{};
    auto want = images::decode_image(clean, "clean.jpg", opt);
    auto got = images::decode_image(stray, "stray.jpg", opt);
    ASSERT_TRUE(want);
    ASSERT_TRUE(got) << format_error(got.error());
    EXPECT_EQ(got->width, want->width);
    EXPECT_EQ(got->height, want->height);
    EXPECT_EQ(got->image.data, want->image.data);
    EXPECT_EQ(got->image.width, thumb ? 256u : 2048u);
  }
}

TEST(ImageDecode, BmpPalettesAndRle) {
  // 4 × 2, 8-bit palette, RLE8: bottom row "1 1 2 2" as two runs, top row absolute "3 0 1" + one pixel.
  auto u16 = [](std::string& s, unsigned v) {
    s += char(v & 255);
    s += char(v >> 8);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  auto header = [&](uint32_t comp, uint16_t bits, const std::string& data) {
    std::string s = "BM";
    u32(s, uint32_t(14 + 40 + 16 + data.size()));
    u32(s, 0);
    u32(s, 14 + 40 + 16);
    u32(s, 40);
    u32(s, 4);
    u32(s, 2);
    u16(s, 1);
    u16(s, bits);
    u32(s, comp);
    u32(s, uint32_t(data.size()));
    u32(s, 0);
    u32(s, 0);
    u32(s, 4);
    u32(s, 0);
    const uint8_t pal[4][4] = {{0, 0, 0, 0}, {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}};  // BGRx
    for (auto& e : pal) s.append(reinterpret_cast<const char*>(e), 4);
    return s + data;
  };
  std::string rle = std::string("\x02\x01\x02\x02\x00\x00", 6) + std::string("\x00\x03\x03\x00\x01\x00\x01\x02", 8) +
                    std::string("\x00\x01", 2);
  std::string plain = std::string("\x01\x01\x02\x02", 4) + std::string("\x03\x00\x01\x02", 4);
  std::string four = std::string("\x11\x22\x00\x00", 4) + std::string("\x30\x12\x00\x00", 4);
  TempDir dir;
  for (auto [name, bytes] : {std::pair{"rle8.bmp", header(1, 8, rle)}, std::pair{"pal8.bmp", header(0, 8, plain)},
                             std::pair{"pal4.bmp", header(0, 4, four)}}) {
    SCOPED_TRACE(name);
    write_file(dir / name, bytes);
    auto img = images::open_image(dir / name);
    ASSERT_TRUE(img) << format_error(img.error());
    ASSERT_EQ(img->width, 4u);
    // Top row: blue, black, red, green; bottom row: red, red, green, green.
    std::vector<Rgb> want = {{0, 0, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0},
                             {255, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 255, 0}};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(near(at(*img, i % 4, i / 4), want[i], 0)) << i;
  }
}

TEST(Thumbnail, SizesFitInto256) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  std::vector<Case> cases = {{4000, 3000, 256, 192}, {300, 301, 255, 256}, {1, 1000, 1, 256},
                             {100, 50, 256, 128},    {256, 256, 256, 256}, {10000, 1, 256, 1}};
  for (auto& c : cases) {
    auto [tw, th] = images::thumb_size(c.w, c.h);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, BoxFilterAveragesBlocksAndInterpolatesWhenEnlarging) {
  images::DecodedImage src{.width = 4, .height = 1, .type = PixelType::Rgb8, .data = {0, 0, 0, 100, 100, 100, 200, 200, 200, 40, 40, 40}};
  auto half = images::resize_rgb8(src, 2, 1);
  EXPECT_EQ(half.data, (std::vector<uint8_t>{50, 50, 50, 120, 120, 120}));
  images::DecodedImage two{.width = 2, .height = 1, .type = PixelType::Rgb8, .data = {0, 0, 0, 200, 200, 200}};
  auto wide = images::resize_rgb8(two, 4, 1);
  ASSERT_EQ(wide.data.size(), 12u);
  EXPECT_EQ(wide.data[0], 0);
  EXPECT_EQ(wide.data[3], 50);
  EXPECT_EQ(wide.data[6], 150);
  EXPECT_EQ(wide.data[9], 200);
}

TEST(Thumbnail, BoxFilterWorksDownTheRowsToo) {
  // Grey values, one per pixel, row by row.
  struct Case {
    const char* what;
    uint32_t w, h, tw, th;
    std::vector<uint8_t> in, out;
  };
  std::vector<Case> cases = {
      {"uneven blocks of rows", 2, 3, 1, 2, {10, 30, 50, 70, 90, 110}, {20, 80}},
      {"both sides enlarged", 2, 2, 4, 4, {0, 200, 200, 0},
       {0, 50, 150, 200, 50, 75, 125, 150, 150, 125, 75, 50, 200, 150, 50, 0}},
      {"narrower and taller", 4, 2, 2, 4, {0, 100, 200, 40, 100, 100, 100, 100}, {50, 120, 63, 115, 88, 105, 100, 100}},
  };
  for (const auto& c : cases) {
    images::DecodedImage src{.width = c.w, .height = c.h, .type = PixelType::Rgb8, .data = {}};
    for (uint8_t v : c.in) src.data.insert(src.data.end(), {v, v, v});
    auto r = images::resize_rgb8(src, c.tw, c.th);
    std::vector<uint8_t> want;
    for (uint8_t v : c.out) want.insert(want.end(), {v, v, v});
    EXPECT_EQ(r.width, c.tw) << c.what;
    EXPECT_EQ(r.height, c.th) << c.what;
    EXPECT_EQ(r.data, want) << c.what;
  }
}

TEST(Thumbnail, WrittenFilesAreBaselineJpegsOfTheRightSize) {
  TempDir dir;
  auto decode_header = [](const std::string& bytes, int* w, int* h, int* ss) {
    tjhandle t = tjInitDecompress();
    int cs;
    int rc = tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), w, h, ss, &cs);
    tjDestroy(t);
    return rc == 0;
  };
  struct Case {
    uint32_t w, h, tw, th;
    bool jpeg;
  };
  std::vector<Case> cases = {{4000, 3000, 256, 192, true}, {100, 50, 256, 128, false}, {1, 1000, 1, 256, false},
                             {3000, 4000, 192, 256, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto px = quadrants(c.w, c.h, 3);
    std::string bytes = c.jpeg ? jpeg_bytes(px, c.w, c.h, 3, 80) : png_bytes({c.w, c.h, PNG_COLOR_TYPE_RGB, 8, px});
    auto d = images::decode_image(bytes, "x", images::thumbnail_decode_options()).value();
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    if (c.jpeg) {
      EXPECT_LT(d.image.width, c.w) << "a large JPEG is decoded at a reduced scale";
      EXPECT_GE(d.image.width, c.tw) << "never below the thumbnail itself";
      EXPECT_GE(d.image.height, c.th);
    }
    auto thumb = dir / "t.jpg";
    ASSERT_TRUE(images::make_thumbnail(std::move(d.image), d.width, d.height, thumb));
    std::ifstream in(thumb, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    int w = 0, h = 0, ss = -1;
    ASSERT_TRUE(decode_header(out, &w, &h, &ss));
    EXPECT_EQ(uint32_t(w), c.tw);
    EXPECT_EQ(uint32_t(h), c.th);
    EXPECT_EQ(ss, TJSAMP_444);
    EXPECT_EQ(out.substr(6, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(out.find("\xFF\xC2"), std::string::npos) << "not progressive";
    if (c.w >= 64) {
      auto q = corners(images::open_image(thumb).value());
      EXPECT_TRUE(near(q[0], kRed)) << show(q[0]);
      EXPECT_TRUE(near(q[3], kWhite)) << show(q[3]);
    }
  }
}

// Camera-sized pictures whose thumbnail decode takes a reduced scale (an eighth enlarged a little
// for a 1920-pixel side): the thumbnail shows what the full picture scaled down shows.
TEST(Thumbnail, ShowsTheFullPictureScaledDown) {
  TempDir dir;
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1080u, 1920u}, {1600u, 1200u}, {4000u, 3000u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // Large checks, a gradient and grain: edges that a misplaced or mis-scaled thumbnail moves.
    std::vector<uint8_t> px(size_t(w) * h * 3);
    uint32_t s = w * 7 + h, check = std::max(w, h) / 20;  // about 13 thumbnail pixels
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          s = s * 1664525u + 1013904223u;
          int v = ((x / check + y / check) % 2 ? 170 : 50) + int(60 * x / w) * (c == 0) +
                  int(60 * y / h) * (c == 2) + int(s >> 28) - 8;
          px[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(v, 0, 255));
        }
    std::string bytes = jpeg_bytes(px, w, h, 3, 90);
    auto full = images::decode_image(bytes, "p.jpg").value();
    auto [tw, th] = images::thumb_size(w, h);
    auto want = images::resize_rgb8(full.image, tw, th);
    auto d = images::decode_image(bytes, "p.jpg", images::thumbnail_decode_options()).value();
    EXPECT_LT(d.image.width, w);
    auto thumb = dir / "t.jpg";
    ASSERT_TRUE(images::make_thumbnail(std::move(d.image), d.width, d.height, thumb));
    auto got = images::to_rgb8(images::open_image(thumb).value());
    ASSERT_EQ(got.width, tw);
    ASSERT_EQ(got.height, th);
    uint64_t sum = 0;
    for (size_t i = 0; i < want.data.size(); ++i)
      sum += uint64_t(std::abs(int(got.data[i]) - int(want.data[i])));
    // Each of these is 2-6 (the thumbnail's own JPEG and the reduced decode); a thumbnail one
    // pixel off is 10, one of the wrong part of the picture far more.
    EXPECT_LT(double(sum) / double(want.data.size()), 8.0);
  }
}

TEST(Thumbnail, TransparentPixelsShowTheirStoredColour) {
  TempDir dir;
  std::vector<uint8_t> px(64 * 64 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 1] = 100;
    px[i + 2] = 50;
    px[i + 3] = 0;
  }
  auto img = images::decode_image(png_bytes({64, 64, PNG_COLOR_TYPE_RGBA, 8, px}), "a.png").value();
  ASSERT_TRUE(images::make_thumbnail(std::move(img.image), dir / "t.jpg"));
  auto t = images::open_image(dir / "t.jpg").value();
  EXPECT_TRUE(near(at(t, 128, 128), {200, 100, 50}, 6)) << show(at(t, 128, 128));
}

TEST(Thumbnail, ConcurrentWritersLeaveOneCompleteFile) {
  TempDir dir;
  auto px = quadrants(600, 400, 3);
  std::string bytes = jpeg_bytes(px, 600, 400);
  auto thumb = dir / "abc.jpg";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto d = images::decode_image(bytes, "x.jpg").value();
      if (images::make_thumbnail(std::move(d.image), thumb)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"abc.jpg"});
  EXPECT_TRUE(images::open_image(thumb));
  // A cache folder removed while the project is open is made again.
  auto again = images::decode_image(bytes, "x.jpg").value();
  ASSERT_TRUE(images::make_thumbnail(std::move(again.image), dir / "cache" / "thumbs" / "t.jpg"));
  EXPECT_TRUE(images::open_image(dir / "cache" / "thumbs" / "t.jpg"));
  // A folder that cannot take the file fails with Io and leaves nothing behind.
  std::ofstream(dir / "plain") << "x";
  auto d = images::decode_image(bytes, "x.jpg").value();
  auto r = images::make_thumbnail(std::move(d.image), dir / "plain" / "t.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// ---- memory bounds ----

namespace {
// The largest single allocation seen while the hook is installed (AddressSanitizer builds only).
std::atomic<size_t> g_largest{0};
void on_malloc(const volatile void*, size_t n) {
  size_t seen = g_largest.load();
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
}
void on_free(const volatile void*) {}
}  // namespace

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// A 1×1 PNG whose text chunk (before or after the pixels) declares 2³¹−1 bytes it does not hold.
TEST(ImageDecode, OversizedTextChunkCostsLittleMemory) {
  if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the AddressSanitizer build";
  static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
  const std::string png = png_bytes({1, 1, PNG_COLOR_TYPE_RGB, 8, {9, 8, 7}});
  const std::string header("\x7f\xff\xff\xff", 4);
  const size_t after_ihdr = 8 + 25;
  const size_t iend = png.size() - 12;
  struct Case {
    const char* name;
    std::string bytes;
    bool decodes;
  };
  const Case cases[] = {
      {"tEXt after IDAT", png.substr(0, iend) + header + "tEXt", true},
      {"zTXt after IDAT", png.substr(0, iend) + header + "zTXt", true},
      {"tEXt before IDAT", png.substr(0, after_ihdr) + header + "tEXt" + png.substr(after_ihdr), false},
      {"iTXt before IDAT", png.substr(0, after_ihdr) + header + "iTXt" + png.substr(after_ihdr), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest = 0;
    auto d = images::decode_image(c.bytes, "x.png");
    EXPECT_LT(g_largest.load(), size_t(16) << 20);
    ASSERT_EQ(d.has_value(), c.decodes);
    if (d) {
      EXPECT_TRUE(near(at(d->image, 0, 0), Rgb{9, 8, 7}, 0));
    }
  }
}

TEST(DecodeBudget, TakeWaitsUntilEnoughIsGivenBack) {
  images::DecodeBudget b(100);
  b.take(70);
  std::atomic<bool> got{false};
  std::thread t([&] {
    b.take(40);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  b.give(70);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b.available(), 60u);
  b.give(40);
  b.take(500);  // more than the total takes all of it instead of waiting forever
  EXPECT_EQ(b.available(), 0u);
  b.give(500);
  EXPECT_EQ(b.available(), 100u);
}

// Decodes running at once share one budget: with all of it taken, a decode waits, and each
// decode gives back what it took.
TEST(DecodeBudget, DecodesDrawFromTheSharedBudget) {
  auto& budget = images::decode_budget();
  ASSERT_EQ(budget.available(), images::kDecodeBudgetBytes);
  const std::string png = png_bytes({16, 8, PNG_COLOR_TYPE_RGB, 8, quadrants(16, 8, 3)});
  budget.take(images::kDecodeBudgetBytes);
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto d = images::decode_image(png, "x.png");
    EXPECT_TRUE(d);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  budget.give(images::kDecodeBudgetBytes);
  t.join();
  EXPECT_TRUE(done.load());
  // Many at once all finish, and nothing stays taken.
  std::vector<std::thread> many;
  for (int i = 0; i < 8; ++i) many.emplace_back([&] { EXPECT_TRUE(images::decode_image(png, "x.png")); });
  for (auto& m : many) m.join();
  EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes);
}

namespace {
// Pixel-sized allocations alive at once, as the allocator sees them (AddressSanitizer builds
// only): for each new one, whether the decode budget had already taken all that was alive.
struct LargeBlocks {
  std::atomic<size_t> threshold{SIZE_MAX};
  std::atomic<int> tracked{0};
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  const volatile void* ptr[64] = {};
  size_t size[64] = {};
  size_t live = 0, peak = 0, seen = 0, uncovered = 0;
  bool check_cover = false;
};
LargeBlocks g_blocks;

struct Spin {
  Spin() {
    while (g_blocks.busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Spin() { g_blocks.busy.clear(std::memory_order_release); }
};

void on_large_malloc(const volatile void* p, size_t n) {
  if (n < g_blocks.threshold) return;
  uint64_t taken = g_blocks.check_cover ? images::kDecodeBudgetBytes - images::decode_budget().available() : 0;
  Spin s;
  for (size_t i = 0; i < 64; ++i) {
    if (g_blocks.ptr[i]) continue;
    g_blocks.ptr[i] = p;
    g_blocks.size[i] = n;
    g_blocks.tracked.fetch_add(1);
    break;
  }
  g_blocks.live += n;
  ++g_blocks.seen;
  g_blocks.peak = std::max(g_blocks.peak, g_blocks.live);
  if (g_blocks.check_cover && g_blocks.live > taken) ++g_blocks.uncovered;
}

void on_large_free(const volatile void* p) {
  if (!p || g_blocks.tracked.load() == 0) return;
  Spin s;
  for (size_t i = 0; i < 64; ++i) {
    if (g_blocks.ptr[i] != p) continue;
    g_blocks.ptr[i] = nullptr;
    g_blocks.live -= g_blocks.size[i];
    g_blocks.tracked.fetch_sub(1);
    break;
  }
}

bool count_large_blocks(size_t threshold, bool check_cover) {
  if (!__sanitizer_install_malloc_and_free_hooks) return false;
  static bool installed = __sanitizer_install_malloc_and_free_hooks(on_large_malloc, on_large_free) != 0;
  Spin s;
  g_blocks.threshold = threshold;
  g_blocks.check_cover = check_cover;
  g_blocks.live = g_blocks.peak = g_blocks.seen = g_blocks.uncovered = 0;
  return installed;
}

void stop_counting() {
  Spin s;
  g_blocks.threshold = SIZE_MAX;
}

uint32_t crc32_of(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A small PNG whose header declares w × h pixels its data does not hold.
std::string png_declaring(uint32_t w, uint32_t h) {
  std::string png = png_bytes({1, 1, PNG_COLOR_TYPE_RGB, 8, {9, 8, 7}});
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = char(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  put32(29, crc32_of(std::string_view(png).substr(12, 17)));
  return png;
}
}  // namespace

// Sixteen small files each declaring 13,000 × 13,000 pixels, decoded at once: the pixel buffers
// alive together never exceed the budget.
TEST(DecodeBudget, HugeDeclaredPicturesDecodedAtOnceStayWithinTheBudget) {
  if (!count_large_blocks(size_t(64) << 20, false)) GTEST_SKIP() << "needs the AddressSanitizer build";
  const std::string png = png_declaring(13000, 13000);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&] { (void)images::decode_image(png, "x.png"); });
  for (auto& t : threads) t.join();
  stop_counting();
  EXPECT_EQ(g_blocks.seen, 16u);
  EXPECT_LE(g_blocks.peak, images::kDecodeBudgetBytes);
  EXPECT_EQ(images::decode_budget().available(), images::kDecodeBudgetBytes);
}

// A decoded picture keeps its part of the budget until its last copy is freed, and turning a
// picture upright counts both copies while they exist.
TEST(DecodeBudget, PixelsHoldTheirShareUntilFreed) {
  auto& budget = images::decode_budget();
  ASSERT_EQ(budget.available(), images::kDecodeBudgetBytes);
  {
    auto d = images::decode_image(png_bytes({16, 8, PNG_COLOR_TYPE_RGB, 8, quadrants(16, 8, 3)}), "x.png").value();
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - 16 * 8 * 3);
    images::DecodedImage copy = d.image;
    d.image = {};
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - 16 * 8 * 3);
    auto rgb = images::to_rgb8(std::move(copy));
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - 16 * 8 * 3);
  }
  EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes);

  constexpr uint32_t w = 1200, h = 800;
  const std::string turned = with_exif(jpeg_bytes(quadrants(w, h, 3), w, h), 6);
  if (!count_large_blocks(size_t(w) * h * 3, true)) GTEST_SKIP() << "needs the AddressSanitizer build";
  {
    auto d = images::decode_image(turned, "o.jpg").value();
    stop_counting();
    EXPECT_EQ(d.image.width, h);
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - w * h * 3);
  }
  EXPECT_EQ(g_blocks.seen, 2u);  // the decoded picture and its upright copy
  EXPECT_EQ(g_blocks.uncovered, 0u);
  EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes);
}

// The RGB copy most callers make next (a thumbnail, a screen rendition) is part of what a decode
// takes: a picture and its copy alive together never exceed what the budget counts.
TEST(DecodeBudget, TheRgbCopyIsCountedWithThePicture) {
  auto& budget = images::decode_budget();
  ASSERT_EQ(budget.available(), images::kDecodeBudgetBytes);
  constexpr uint32_t w = 1200, h = 800;
  const std::string png = png_bytes({w, h, PNG_COLOR_TYPE_RGBA, 8, quadrants(w, h, 4)});
  if (!count_large_blocks(size_t(w) * h * 3, true)) GTEST_SKIP() << "needs the AddressSanitizer build";
  {
    auto d = images::decode_image(png, "x.png").value();
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - uint64_t(w) * h * (4 + 3));
    auto rgb = images::to_rgb8(std::move(d.image));
    stop_counting();
    EXPECT_EQ(rgb.type, images::PixelType::Rgb8);
    EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes - uint64_t(w) * h * (4 + 3));
  }
  EXPECT_EQ(g_blocks.seen, 2u);  // the decoded picture and its RGB copy
  EXPECT_EQ(g_blocks.uncovered, 0u);
  EXPECT_EQ(budget.available(), images::kDecodeBudgetBytes);
}

}  // namespace images_decode_test
