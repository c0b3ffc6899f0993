/*
 * Decodes an in-memory TIFF through libtiff, using callbacks that read from a MemFile. decode_tiff
 * opens the file, reads its tags and has check_striles confirm that the strips or tiles exist
 * before pixel memory is allocated. Layouts that direct_layout can map to a PixelType are copied
 * sample for sample by read_direct; the rest are converted to 8-bit RGBA by libtiff. Both ways go
 * through check_cap first and keep the orientation as a tag for the caller to apply. The first
 * libtiff error is kept in MemFile and becomes the failure text.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "images/codecs.hpp"

namespace tagloom::images::detail {

namespace {

// The handle given to every libtiff callback and to the error handler. It must outlive the TIFF
// object, which decode_tiff ensures by declaring it first.
struct MemFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
  char message[256];
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  // A seek may have left pos past the end; returning here keeps size - pos from wrapping. Near the
  // end a read is cut short, and libtiff judges the smaller count.
  if (n <= 0 || m->pos >= m->size) return 0;
  uint64_t take = std::min<uint64_t>(uint64_t(n), m->size - m->pos);
  std::memcpy(buf, m->data + m->pos, take);
  m->pos += take;
  return tmsize_t(take);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  // The offset is unsigned, so a negative one arrives as a huge value and the addition wraps to
  // the right position: 100 plus the unsigned form of -20 gives 80.
  m->pos = base + off;
  return m->pos;
}
// The bytes belong to the caller of decode_tiff, so closing releases nothing.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->size; }
// Zero means no mapping is available, which leaves mem_read as the way to the data.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<MemFile*>(user);
  // Only the first message is kept, since later ones are often consequences of it. The array
  // starts zeroed, so an empty first byte means no error so far.
  if (!m->message[0]) {
    char text[200];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::snprintf(m->message, sizeof m->message, "%s: %s", module ? module : "TIFF", text);
  }
  // A nonzero result tells libtiff the error is handled, so its global handler does not run as
  // well.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

AppError tiff_error(const MemFile& m, const char* fallback) {
  return AppError::image(m.message[0] ? m.message : fallback);
}

// Contiguous grey or RGB samples of 8, 16 or 32-bit float: read as stored, alpha kept as is.
bool direct_layout(uint16_t photometric, uint16_t spp, uint16_t bps, uint16_t format, uint16_t planar,
                   PixelType* type) {
  // With separate planes the samples of a pixel are not adjacent, so a plain copy could not build
  // the interleaved picture.
  if (planar != PLANARCONFIG_CONTIG) return false;
  bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  bool rgb = photometric == PHOTOMETRIC_RGB;
  if (format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16)) {
    bool b8 = bps == 8;
    if (gray && spp == 1) *type = b8 ? PixelType::Gray8 : PixelType::Gray16;
    else if (gray && spp == 2) *type = b8 ? PixelType::GrayAlpha8 : PixelType::GrayAlpha16;
    else if (rgb && spp == 3) *type = b8 ? PixelType::Rgb8 : PixelType::Rgb16;
    else if (rgb && spp == 4) *type = b8 ? PixelType::Rgba8 : PixelType::Rgba16;
    else return false;
    return true;
  }
  if (format == SAMPLEFORMAT_IEEEFP && bps == 32 && rgb && (spp == 3 || spp == 4)) {
    *type = spp == 3 ? PixelType::Rgb32F : PixelType::Rgba32F;
    return true;
  }
  return false;
}

// Expects img to have its size and type set and the cap already checked. Fills img.data with
// unpadded rows, going tile by tile or strip by strip.
Status read_direct(TIFF* t, MemFile& m, DecodedImage& img) {
  const size_t row_bytes = size_t(img.width) * bytes_per_pixel(img.type);
  img.data.resize(row_bytes * img.height);
  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return fail(tiff_error(m, "bad tile size"));
    tmsize_t tile_size = TIFFTileSize(t);
    const size_t bpp = bytes_per_pixel(img.type);
    // The copies below read up to th rows of tw pixels from the buffer, so a tile size smaller
    // than that is refused.
    if (tile_size <= 0 || uint64_t(tile_size) < uint64_t(tw) * th * bpp) return fail(tiff_error(m, "bad tile size"));
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    for (uint32_t y = 0; y < img.height; y += th) {
      for (uint32_t x = 0; x < img.width; x += tw) {
        if (TIFFReadEncodedTile(t, TIFFComputeTile(t, x, y, 0, 0), tile.data(), tile_size) < 0)
          return fail(tiff_error(m, "damaged TIFF tile"));
        // Tiles at the right and bottom edges are stored full size but only partly used. With a
        // width of 1000 and tiles 256 wide, the tile at x = 768 gives 232 pixels per row, while
        // its source rows still lie 256 pixels apart.
        uint32_t cw = std::min(tw, img.width - x), ch = std::min(th, img.height - y);
        for (uint32_t r = 0; r < ch; ++r)
          std::memcpy(img.data.data() + size_t(y + r) * row_bytes + size_t(x) * bpp, tile.data() + size_t(r) * tw * bpp,
                      size_t(cw) * bpp);
      }
    }
    return {};
  }
  uint32_t rps = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  // The tag's default is the largest 32-bit value, meaning the whole picture is one strip; cutting
  // it to the height gives that same result.
  if (rps == 0 || rps > img.height) rps = img.height;
  tmsize_t strip_size = TIFFStripSize(t);
  if (strip_size <= 0) return fail(tiff_error(m, "bad strip size"));
  std::vector<uint8_t> strip(static_cast<size_t>(strip_size));
  uint32_t strips = TIFFNumberOfStrips(t);
  for (uint32_t s = 0; s < strips; ++s) {
    uint64_t y0 = uint64_t(s) * rps;
    if (y0 >= img.height) break;
    uint32_t rows = uint32_t(std::min<uint64_t>(rps, img.height - y0));
    tmsize_t got = TIFFReadEncodedStrip(t, s, strip.data(), strip_size);
    // A short strip is an error, because the buffer is reused and its tail would still hold rows
    // of the strip before. The check also keeps the copy inside the buffer.
    if (got < 0 || uint64_t(got) < uint64_t(rows) * row_bytes) return fail(tiff_error(m, "damaged TIFF strip"));
    std::memcpy(img.data.data() + y0 * row_bytes, strip.data(), size_t(rows) * row_bytes);
  }
  return {};
}

// Every strip (or tile) the picture needs must be there before any pixel is allocated: inside
// the file, not empty, and, stored uncompressed, as long as the rows it declares. A few hundred
// bytes can declare a picture of half a gigabyte; its missing strips are refused here instead of
// read as blank.
Status check_striles(TIFF* t, MemFile& m, uint32_t w, uint32_t h, uint16_t spp, uint16_t planar) {
  const bool tiled = TIFFIsTiled(t);
  // Separate planes repeat the whole set of strips or tiles once per sample, so three samples need
  // three times as many.
  const uint32_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  uint64_t per_plane = 0;
  uint32_t rps = 0, tw = 0, th = 0;
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) return fail(tiff_error(m, "bad tile size"));
    // Rounded up so that partial tiles at the edges count: 1000x600 with 256x256 tiles needs 4 * 3
    // = 12.
    per_plane = ((uint64_t(w) + tw - 1) / tw) * ((uint64_t(h) + th - 1) / th);
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > h) rps = h;
    // The height must not be zero here, or rps would be zero too and this would divide by it;
    // decode_tiff rejects empty pictures before the call.
    per_plane = (uint64_t(h) + rps - 1) / rps;
  }
  const uint64_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  if (count < per_plane * planes) return fail(AppError::image("the TIFF file has fewer strips than its picture needs"));
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  // Old-style JPEG may find its data by a tag of its own instead of the strips.
  if (compression == COMPRESSION_OJPEG) return {};
  for (uint64_t i = 0; i < per_plane * planes; ++i) {
    const auto s = static_cast<uint32_t>(i);
    const uint64_t offset = TIFFGetStrileOffset(t, s), length = TIFFGetStrileByteCount(t, s);
    if (length == 0) return fail(AppError::image("a strip of the TIFF file is missing"));
    // Written as a subtraction because offset + length could overflow with values taken from the
    // file.
    if (offset > m.size || length > m.size - offset)
      return fail(AppError::image("the TIFF file ends before its strips do"));
    // The length of compressed data says nothing about how many rows it holds, so only
    // uncompressed strips are measured.
    if (compression != COMPRESSION_NONE) continue;
    uint64_t want = 0;
    if (tiled) {
      want = uint64_t(TIFFTileSize64(t));
    } else {
      // The remainder restarts the row count for each plane. With a height of 1000 and 300 rows
      // per strip there are 4 strips per plane; strip 7 is the last of the second plane, starts at
      // row 900 and needs only 100 rows.
      const uint64_t row = (i % per_plane) * rps;
      want = uint64_t(TIFFVStripSize64(t, static_cast<uint32_t>(std::min<uint64_t>(rps, h - row))));
    }
    if (want == 0 || length < want) return fail(AppError::image("a strip of the TIFF file is shorter than its rows"));
  }
  return {};
}

}  // namespace

Result<Raw> decode_tiff(std::string_view bytes) {
  MemFile m{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return fail(AppError::image("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &m);
  // Limits any single allocation libtiff makes for itself, which check_cap does not see.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxDecodedBytes));
  // The "m" in the mode turns memory mapping off, in line with mem_map.
  std::unique_ptr<TIFF, TiffCloser> t(TIFFClientOpenExt("image", "rm", &m, mem_read, mem_write, mem_seek, mem_close,
                                                        mem_size, mem_map, mem_unmap, opts));
  // The options are needed only while opening, so they are freed before the result is checked and
  // no return path leaks them.
  TIFFOpenOptionsFree(opts);
  if (!t) return fail(tiff_error(m, "damaged TIFF data"));

  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 1, photometric = 0, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orient = 1;
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orient);
  // Without a photometric tag the sample count decides: three or more samples are taken as RGB,
  // fewer as grey with black at zero.
  if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

  if (w == 0 || h == 0) return fail(AppError::image("the image has no pixels"));
  TRY(check_striles(t.get(), m, w, h, spp, planar));

  Raw raw;
  // An orientation outside 1 to 8 is treated as upright.
  raw.orientation = orient >= 1 && orient <= 8 ? orient : 1;
  raw.full_width = w;
  raw.full_height = h;
  raw.image.width = w;
  raw.image.height = h;

  PixelType type;
  if (direct_layout(photometric, spp, bps, format, planar, &type)) {
    TRY(check_cap(w, h, bytes_per_pixel(type)));
    raw.image.type = type;
    TRY(read_direct(t.get(), m, raw.image));
    // Here zero means white, so the grey sample is inverted: 0 becomes 255 and 200 becomes 55.
    // Only the first sample of each pixel changes, which leaves an alpha sample alone.
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      const size_t ch = channels_of(type), n = size_t(w) * h;
      for (size_t i = 0; i < n; ++i) {
        uint8_t* p = raw.image.data.data() + i * ch * bytes_per_sample(type);
        if (bytes_per_sample(type) == 1) {
          p[0] = uint8_t(255 - p[0]);
        } else {
          uint16_t v;
          std::memcpy(&v, p, 2);
          v = uint16_t(65535 - v);
          std::memcpy(p, &v, 2);
        }
      }
    }
    return raw;
  }

  // Palettes, YCbCr, CMYK, bilevel and planar files go through libtiff's RGBA reader, which
  // leaves the rows in stored order when asked for the file's own orientation.
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(t.get(), emsg)) return fail(AppError::image(emsg[0] ? emsg : "unsupported TIFF layout"));
  // The cap is checked against the larger of the stored and the converted pixel. Four 16-bit
  // samples count as 8 bytes, while a bilevel pixel counts as the 4 bytes of its RGBA output.
  uint64_t natural = uint64_t(spp) * ((bps + 7) / 8);
  TRY(check_cap(w, h, std::max<uint64_t>(natural, 4)));
  raw.image.type = PixelType::Rgba8;
  raw.image.data.resize(size_t(w) * h * 4);
  // Stopping at the first damaged strip: read on, the reader would report success for a picture
  // whose strips it could not read.
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, reinterpret_cast<uint32_t*>(raw.image.data.data()), raw.orientation, 1))
    return fail(tiff_error(m, "damaged TIFF data"));
  // The raster holds one ABGR word per pixel: on a little-endian host its bytes are R, G, B, A.
  const uint32_t probe = 0x04030201;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  if (first != 1) {
    auto* px = reinterpret_cast<uint32_t*>(raw.image.data.data());
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i) px[i] = __builtin_bswap32(px[i]);
  }
  return raw;
}

}  // namespace tagloom::images::detail
