/*
 * Turns raw sample buffers into complete encoded image files held as byte strings, so a test can
 * decode them straight from memory or store them on disk first. A typical path starts with a
 * four-colour pixel buffer, widens it if 16-bit samples are wanted, and passes it to one format's
 * encoder. The orientation block is built once and shared: JPEG gets it spliced into finished
 * bytes, PNG gets it during writing. Buffers are tightly packed and their lengths go unchecked, so
 * dimensions and channel count must match the data.
 */
#pragma once
// Small pictures made on the spot with the codec libraries, for decoding and import tests.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tagloom::testkit {

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// w × h pixels of `channels` 8-bit samples: quadrants red | green over blue | white, alpha 255.
inline std::vector<uint8_t> quadrants(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> px(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Halves round down: at width 5, columns 0-1 are left and 2-4 right. A 1 × 1 picture is
      // therefore all white.
      Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite);
      uint8_t* p = px.data() + (size_t(y) * w + x) * channels;
      if (channels <= 2) {
        // Red, green and blue each average to 85 and white to 255, so a grey picture tells only
        // the white quadrant apart.
        p[0] = uint8_t((c.r + c.g + c.b) / 3);
      } else {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
      if (channels == 2 || channels == 4) p[channels - 1] = 255;
    }
  return px;
}

inline std::string jpeg_bytes(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int channels = 3,
                              int quality = 95) {
  tjhandle t = tjInitCompress();
  // A null buffer of size 0 makes the library allocate the output, hence the copy into a string
  // before tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int pf = channels == 1 ? TJPF_GRAY : TJPF_RGB;
  // Full-resolution chroma keeps colours from bleeding across the quadrant edges.
  int ss = channels == 1 ? TJSAMP_GRAY : TJSAMP_444;
  if (tjCompress2(t, px.data(), int(w), 0, int(h), pf, &out, &size, ss, quality, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(t));
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(t);
  return s;
}

// An Exif block holding only the orientation tag, in either byte order.
inline std::string exif_block(int orientation, bool little_endian = false, bool prefix = true) {
  // The explicit length 6 keeps the two NUL bytes, at which a plain C string would stop.
  std::string b = prefix ? std::string("Exif\0\0", 6) : std::string();
  auto u16 = [&](unsigned v) {
    if (little_endian) {
      b += char(v & 255);
      b += char(v >> 8);
    } else {
      b += char(v >> 8);
      b += char(v & 255);
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little_endian) {
      u16(v & 0xFFFF);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xFFFF);
    }
  };
  b += little_endian ? "II" : "MM";
  u16(42);
  // Offset of the first directory, counted from the byte-order mark and not from the prefix.
  u32(8);
  u16(1);
  u16(0x0112);
  u16(3);
  u32(1);
  // A short sits at the front of its four-byte value field, with padding after it. Orientation 6
  // in big-endian is 00 06 00 00; a single u32 would give 00 00 00 06.
  u16(unsigned(orientation));
  u16(0);
  u32(0);
  return b;
}

// Inserts an APP1 Exif segment right after the start-of-image marker.
inline std::string with_exif(const std::string& jpeg, int orientation, bool little_endian = false) {
  std::string exif = exif_block(orientation, little_endian);
  // The segment length counts its own two bytes but not the marker: a 32-byte block gives 34,
  // stored as 00 22.
  size_t len = exif.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += char(len >> 8);
  seg += char(len & 255);
  seg += exif;
  return jpeg.substr(0, 2) + seg + jpeg.substr(2);
}

struct PngSpec {
  uint32_t w, h;
  int color_type;  // PNG_COLOR_TYPE_*
  int depth;       // 8 or 16
  std::vector<uint8_t> samples;  // big-endian 16-bit samples when depth is 16
  int exif_orientation = 0;
  bool interlace = false;
};

inline std::string png_bytes(const PngSpec& s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng reports errors by jumping back here, so this must be set before the writing calls
  // below.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.color_type, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::string exif;
  if (s.exif_orientation) {
    // PNG's chunk starts directly at the byte-order mark, so the prefix is left out. It has to be
    // set before png_write_info, which emits it.
    exif = exif_block(s.exif_orientation, false, false);
    png_set_eXIf_1(png, info, png_uint_32(exif.size()), reinterpret_cast<png_bytep>(exif.data()));
  }
  png_write_info(png, info);
  int ch = s.color_type == PNG_COLOR_TYPE_GRAY         ? 1
           : s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
           : s.color_type == PNG_COLOR_TYPE_RGB        ? 3
                                                       : 4;
  size_t row = size_t(s.w) * ch * (s.depth / 8);
  std::vector<png_bytep> rows(s.h);
  for (uint32_t y = 0; y < s.h; ++y) rows[y] = const_cast<png_bytep>(s.samples.data() + y * row);
  // Takes every row at once because Adam7 goes over the picture in several passes, which this call
  // runs itself.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// 8-bit samples widened to big-endian 16-bit ones (v * 257).
inline std::vector<uint8_t> widen16(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> out;
  for (uint8_t v : px) {
    // Both bytes of v * 257 equal v: 200 becomes 51400, or 0xC8C8.
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

inline std::string webp_bytes(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, bool alpha) {
  uint8_t* out = nullptr;
  // A failed encode returns 0, which gives the caller an empty string and no exception.
  size_t n = alpha ? WebPEncodeLosslessRGBA(px.data(), int(w), int(h), int(w * 4), &out)
                   : WebPEncodeLosslessRGB(px.data(), int(w), int(h), int(w * 3), &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

struct TiffSpec {
  uint32_t w, h;
  uint16_t spp, bps, photometric;
  std::vector<uint8_t> samples;  // native byte order
  uint16_t orientation = 1;
  bool tiled = false;
  std::vector<uint16_t> palette = {};  // r, g, b maps of 256 entries each for PHOTOMETRIC_PALETTE
};

inline std::string tiff_bytes(const TiffSpec& s, const std::filesystem::path& scratch) {
  // The encoder writes to a path, so the picture goes through the scratch file, which is
  // overwritten and left in place.
  TIFF* t = TIFFOpen(scratch.c_str(), "w");
  if (!t) throw std::runtime_error("cannot write tiff");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
  if (s.spp == 2 || s.spp == 4) {
    // Declares the last sample as alpha that has not been multiplied into the colours.
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // The palette needs 768 entries, since the three maps are read at offsets 0, 256 and 512.
  if (!s.palette.empty())
    TIFFSetField(t, TIFFTAG_COLORMAP, s.palette.data(), s.palette.data() + 256, s.palette.data() + 512);
  size_t row = size_t(s.w) * s.spp * (s.bps / 8);
  if (s.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> tile(16 * 16 * s.spp * (s.bps / 8));
    size_t bpp = s.spp * (s.bps / 8);
    for (uint32_t ty = 0; ty < s.h; ty += 16)
      for (uint32_t tx = 0; tx < s.w; tx += 16) {
        // Clears the previous tile's pixels, so tiles that overhang the right or bottom edge are
        // padded with zeros.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < std::min(ty + 16, s.h); ++y)
          for (uint32_t x = tx; x < std::min(tx + 16, s.w); ++x)
            std::memcpy(tile.data() + ((y - ty) * 16 + (x - tx)) * bpp, s.samples.data() + y * row + x * bpp, bpp);
        TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
      }
  } else {
    // Seven rows rarely divide the height, so the last strip is usually short: 32 rows make four
    // full strips and one of 4.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
    for (uint32_t y = 0; y < s.h; ++y)
      TIFFWriteScanline(t, const_cast<uint8_t*>(s.samples.data() + y * row), y, 0);
  }
  // Closing writes out the remaining data and the directory, so it must come before the file is
  // read back.
  TIFFClose(t);
  std::ifstream in(scratch, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bitmap written by hand: 24-bit bottom-up, or 32-bit top-down with an alpha bit mask.
inline std::string bmp_bytes(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, int bits) {
  auto u16 = [](std::string& s, unsigned v) {
    s += char(v & 255);
    s += char(v >> 8);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  const bool v4 = bits == 32;
  const uint32_t header = v4 ? 108 : 40;
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes and get a
  // stride of 16.
  const size_t stride = ((size_t(bits) * w + 31) / 32) * 4;
  std::string px;
  for (uint32_t i = 0; i < h; ++i) {
    uint32_t y = v4 ? i : h - 1 - i;
    std::string row;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = rgba.data() + (size_t(y) * w + x) * 4;
      row += char(p[2]);
      row += char(p[1]);
      row += char(p[0]);
      if (v4) row += char(p[3]);
    }
    row.resize(stride, '\0');
    px += row;
  }
  std::string s = "BM";
  u32(s, uint32_t(14 + header + px.size()));
  u32(s, 0);
  u32(s, 14 + header);
  u32(s, header);
  u32(s, w);
  // A negative height marks the rows as top-down, matching the row order chosen above.
  u32(s, v4 ? uint32_t(-int32_t(h)) : h);
  u16(s, 1);
  u16(s, unsigned(bits));
  u32(s, v4 ? 3 : 0);
  u32(s, uint32_t(px.size()));
  u32(s, 2835);
  u32(s, 2835);
  u32(s, 0);
  u32(s, 0);
  if (v4) {
    // Masks for red, green, blue and alpha, applied to each pixel as a little-endian 32-bit value,
    // which fits the B, G, R, A byte order written above.
    u32(s, 0x00FF0000);
    u32(s, 0x0000FF00);
    u32(s, 0x000000FF);
    u32(s, 0xFF000000);
    // 40 header bytes and four masks make 56; zeros fill the rest of the 108.
    s.append(108 - 56, '\0');
  }
  return s + px;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before the
  // function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace tagloom::testkit
