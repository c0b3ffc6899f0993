/*
 * Checks that images::jpeg_dc_only yields a smaller JPEG which decodes at an eighth of its size to
 * exactly the pixels of the original, and that it returns no value for input outside what it
 * handles. Test pictures are encoded in memory, and TurboJPEG decodes them directly as the
 * reference. The second test damages encoded bytes in place, one defect per case. The last test
 * goes through images::decode_image with the thumbnail options and also checks which scale was
 * chosen.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "images/decode.hpp"
#include "images/jpeg_dc_only.hpp"
#include "images/thumbnail.hpp"
#include "jpeg_fixtures.hpp"

namespace images_jpeg_dc_only_test {

using namespace tagloom;

namespace {

struct Encoded {
  std::string bytes;
  int w, h;
};

Encoded encode(int w, int h, int subsamp, int quality, const char* restart = nullptr, bool optimize = false,
               int flags = 0) {
  return {
      testkit::encode_test_jpeg(w, h, subsamp, quality, testkit::JpegContent::Busy, restart, optimize, flags),
      w, h};
}

// The picture at an eighth of its size, as the library decodes it; empty on an error or warning.
std::vector<uint8_t> eighth(const std::string& jpeg, int w, int h, int pf) {
  // TJSCALED rounds up, so 333 by 251 becomes 42 by 32, and a 5 by 3 picture still gives one
  // pixel.
  tjscalingfactor sf{1, 8};
  const int sw = TJSCALED(w, sf), sh = TJSCALED(h, sf);
  std::vector<uint8_t> px(size_t(sw) * sh * tjPixelSize[pf]);
  tjhandle t = tjInitDecompress();
  int rc = tjDecompress2(t, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), sw,
                         0, sh, pf, 0);
  tjDestroy(t);
  if (rc != 0) px.clear();
  return px;
}

// A 0xFF data byte inside the scan is followed by a stuffed zero, so 0xFF with 0xD0 to 0xD7 there
// can only be a restart marker.
bool has_restart_markers(const std::string& jpeg) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (uint8_t(jpeg[i]) == 0xFF && uint8_t(jpeg[i + 1]) >= 0xD0 && uint8_t(jpeg[i + 1]) <= 0xD7) return true;
  return false;
}

}  // namespace

TEST(JpegDcOnly, DecodesAtAnEighthToTheSamePixels) {
  struct Case {
    const char* name;
    int w, h, subsamp, quality;
    const char* restart;
    bool optimize;
  };
  // Most sizes are not whole multiples of the MCU, so padded edge blocks are covered too. At 129
  // by 300 in 4:2:0 there are 19 MCU rows and thus 18 restart markers, enough for their numbers to
  // wrap from 7 back to 0.
  const Case cases[] = {
      {"4:2:0", 333, 251, TJSAMP_420, 92, nullptr, false},
      {"4:2:0, best quality, optimised tables", 256, 200, TJSAMP_420, 100, nullptr, true},
      {"4:2:0, restart every 3 MCUs", 300, 170, TJSAMP_420, 85, "3B", false},
      {"4:2:0, restart every row, 9 intervals and more", 129, 300, TJSAMP_420, 90, "1", false},
      {"4:2:2", 210, 97, TJSAMP_422, 90, nullptr, false},
      {"4:4:0", 97, 210, TJSAMP_440, 90, nullptr, true},
      {"4:4:4", 200, 120, TJSAMP_444, 75, "5B", false},
      {"4:1:1", 260, 64, TJSAMP_411, 90, nullptr, false},
      {"grey", 199, 143, TJSAMP_GRAY, 95, "7B", false},
      {"smaller than one block", 5, 3, TJSAMP_420, 90, nullptr, false},
      {"low quality", 240, 160, TJSAMP_420, 20, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = encode(c.w, c.h, c.subsamp, c.quality, c.restart, c.optimize);
    // Without this check an encoder that ignored the restart setting would leave the case passing
    // with nothing tested.
    if (c.restart) {
      ASSERT_TRUE(has_restart_markers(e.bytes));
    }
    auto lean = images::jpeg_dc_only(e.bytes);
    ASSERT_TRUE(lean.has_value());
    EXPECT_LT(lean->size(), e.bytes.size());
    const int pf = c.subsamp == TJSAMP_GRAY ? TJPF_GRAY : TJPF_RGB;
    auto want = eighth(e.bytes, c.w, c.h, pf);
    // Two failed decodes would both be empty and compare equal, so the reference must have pixels
    // first.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(eighth(*lean, c.w, c.h, pf) == want);
  }
}

TEST(JpegDcOnly, AnythingOutOfTheOrdinaryIsLeftToTheDecoder) {
  const Encoded plain = encode(160, 120, TJSAMP_420, 90);
  const Encoded restarts = encode(160, 120, TJSAMP_420, 90, "2B");
  // Gives the index of the first entropy-coded byte. The big-endian length after the SOS marker
  // counts its own two bytes, hence i + 2 + length; three components make it 12, so the data
  // begins at i + 14.
  auto scan_start = [](const std::string& j) {
    for (size_t i = 2; i + 1 < j.size(); ++i)
      if (uint8_t(j[i]) == 0xFF && uint8_t(j[i + 1]) == 0xDA)
        return i + 2 + (uint8_t(j[i + 2]) << 8 | uint8_t(j[i + 3]));
    return j.size();
  };
  // Gives the index of the marker's second byte, the one that holds the restart number, so that
  // the caller can overwrite it.
  auto first_restart = [](const std::string& j) {
    for (size_t i = 2; i + 1 < j.size(); ++i)
      if (uint8_t(j[i]) == 0xFF && uint8_t(j[i + 1]) == 0xD0) return i + 1;
    return j.size();
  };
  std::string renumbered = restarts.bytes;
  renumbered[first_restart(renumbered)] = char(0xD3);
  std::string garbled = plain.bytes;
  // 48 one bits: longer than any code, even after the value bits of the symbol before.
  for (size_t i = scan_start(garbled) + 40, k = 0; k < 6; ++k, i += 2) {
    // Each 0xFF needs its stuffed zero to be read as eight one bits of data and not as a marker;
    // six pairs make the 48.
    garbled[i] = char(0xFF);
    garbled[i + 1] = 0;
  }
  // Three one-bit codes in the first table, the total kept: more than one bit can tell apart.
  std::string overfull = plain.bytes;
  for (size_t i = 2; i + 8 < overfull.size(); ++i)
    if (uint8_t(overfull[i]) == 0xFF && uint8_t(overfull[i + 1]) == 0xC4) {
      // Skips the marker, the two length bytes and the table id. counts[l] is then the number of
      // codes that are l + 1 bits long.
      uint8_t* counts = reinterpret_cast<uint8_t*>(overfull.data()) + i + 5;
      for (int l = 1; l < 16; ++l)
        if (counts[l] >= 3) {
          // Codes are moved, not added, so the segment length still fits its symbols. For example,
          // counts of 0, 1, 5 become 3, 1, 2, with the sum still 6.
          counts[l] -= uint8_t(3 - counts[0]);
          counts[0] = 3;
          break;
        }
      break;
    }
  std::string no_end = plain.bytes.substr(0, plain.bytes.size() - 2);
  // The end marker is put back so that the missing blocks are the only defect, unlike in the case
  // before.
  std::string cut = plain.bytes.substr(0, plain.bytes.size() / 2) + "\xFF\xD9";
  std::string stray = plain.bytes;
  // Inserted ahead of the two-byte end marker, so the file still ends as it should.
  stray.insert(stray.size() - 2, "\x12\x34\x56");

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"progressive", encode(160, 120, TJSAMP_420, 90, nullptr, false, TJFLAG_PROGRESSIVE).bytes},
      {"restart markers out of order", renumbered},
      {"codes that are in no table", garbled},
      {"a table with more codes than its lengths allow", overfull},
      {"no end-of-image marker", no_end},
      {"the scan cut short", cut},
      {"bytes after the last block", stray},
      {"not a JPEG", std::string("\x89PNG\r\n\x1A\n", 8)},
      {"nothing", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(images::jpeg_dc_only(c.bytes).has_value());
  }
}

// Through the thumbnail decode, which takes the lean copy at an eighth and the file itself otherwise.
TEST(JpegDcOnly, ThumbnailDecodesKeepTheirPixels) {
  struct Case {
    const char* name;
    Encoded e;
    int denom;  // the scale expected, 1/denom
  };
  // The width decides the expected scale: at an eighth 2100 gives 263 and 1920 gives 240, but 1600
  // would give only 200, so a quarter, 400, is expected.
  const Case cases[] = {
      {"at an eighth", encode(2100, 300, TJSAMP_420, 90), 8},
      {"at an eighth, damaged tail",
       [] {
         Encoded e = encode(2100, 300, TJSAMP_420, 90);
         e.bytes = e.bytes.substr(0, e.bytes.size() * 3 / 4) + "\xFF\xD9";
         return e;
       }(),
       8},
      {"at an eighth a little short of the thumbnail", encode(1920, 300, TJSAMP_444, 88), 8},
      {"short by more than a tenth: at a quarter", encode(1600, 300, TJSAMP_420, 90), 4},
      {"at a quarter", encode(1200, 300, TJSAMP_420, 90), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = images::decode_image(c.e.bytes, "p.jpg", images::thumbnail_decode_options());
    ASSERT_TRUE(d) << d.error().cause;
    // The reported width stays that of the full picture, while the image inside has the scaled
    // size.
    EXPECT_EQ(d->width, uint32_t(c.e.w));
    tjscalingfactor sf{1, c.denom};
    const int sw = TJSCALED(c.e.w, sf), sh = TJSCALED(c.e.h, sf);
    ASSERT_EQ(d->image.width, uint32_t(sw));
    ASSERT_EQ(d->image.height, uint32_t(sh));
    std::vector<uint8_t> want(size_t(sw) * sh * 3);
    // The result code is left unchecked because the damaged case makes the library report a
    // warning although it still fills the buffer. The eighth helper would discard those pixels.
    tjhandle t = tjInitDecompress();
    tjDecompress2(t, reinterpret_cast<const unsigned char*>(c.e.bytes.data()), c.e.bytes.size(), want.data(),
                  sw, 0, sh, TJPF_RGB, 0);
    tjDestroy(t);
    EXPECT_TRUE(d->image.data == want);
  }
}

}  // namespace images_jpeg_dc_only_test
