/*
 * Decodes an in-memory PNG into tightly packed 8- or 16-bit samples with one to four channels, and
 * picks up its EXIF orientation. decode_png keeps the read cursor, the results and the pixel
 * buffers in its own frame and passes run_png pointers to them, because a libpng error longjmps
 * back into run_png and skips destructors on the way. run_png reads the header, sets up
 * conversions, asks allocate for row pointers and then fills the rows.
 */
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "images/codecs.hpp"

namespace tagloom::images::detail {

namespace {

// Read cursor over the caller's bytes; pos never exceeds size, so size - pos cannot wrap.
struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

struct PngState {
  char message[256];
  int orientation;
  bool pixels_done;
  bool too_large;
  uint32_t width, height;
  int channels, bit_depth;
  size_t rowbytes;
};

void on_read(png_structp png, png_bytep out, size_t len) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so a short input never reaches the copy.
  if (len > s->size - s->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, s->data + s->pos, len);
  s->pos += len;
}

void on_error(png_structp png, png_const_charp msg) {
  // libpng forbids an error handler to return. The message is copied into the caller's state
  // first, then control jumps to the setjmp in run_png.
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(png, 1);
}

// An empty handler rather than null: with null, libpng prints warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

// Leaves the orientation untouched when no EXIF is present, so it can run both before and after
// the pixels; the eXIf chunk may sit on either side of them.
void take_exif(png_structp png, png_infop info, PngState* st) {
#ifdef PNG_READ_eXIf_SUPPORTED
  png_uint_32 n = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &n, &exif) && exif && n > 0)
    st->orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), n));
#endif
}

constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;

// Everything libpng can jump out of lives here, with no objects that need destructors.
// `alloc` sizes the caller's pixel buffer and returns the row pointers, or null when too large.
using AllocFn = png_bytep* (*)(void* ctx, PngState* st);

bool run_png(PngSource* src, PngState* st, AllocFn alloc, void* ctx) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, on_error, on_warning);
  if (!png) {
    std::snprintf(st->message, sizeof st->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(st->message, sizeof st->message, "out of memory");
    return false;
  }
  // This must come before the first call that can raise a libpng error, since on_error jumps here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return st->pixels_done;  // trouble after the last row (a damaged end chunk) costs nothing
  }
  // A chunk declares its own length: without a bound, 60 bytes claiming 2 GiB of text make libpng
  // allocate that much before finding the file ends. Text chunks are never read, so they are skipped.
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  // Each name takes five bytes, four letters and a NUL; the literal's own terminator completes the
  // third.
  static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 3);
  png_set_read_fn(png, src, on_read);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples big-endian, while to_rgb8 reads them in host order, so a
  // little-endian host swaps them.
  if (depth == 16) {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    if (first == 1) png_set_swap(png);
  }
  png_set_interlace_handling(png);
  // From here the channel count, depth and row size describe the converted rows: a palette image
  // with transparency reports four channels.
  png_read_update_info(png, info);
  take_exif(png, info, st);
  st->width = w;
  st->height = h;
  st->channels = png_get_channels(png, info);
  st->bit_depth = png_get_bit_depth(png, info);
  st->rowbytes = png_get_rowbytes(png, info);
  png_bytep* rows = alloc(ctx, st);
  if (!rows) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_image(png, rows);
  // Set between the two reads, so that an error in png_read_end still counts as success.
  st->pixels_done = true;
  png_read_end(png, info);
  take_exif(png, info, st);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct Target {
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  AppError error;
  bool failed = false;
};

// Runs the cap check before sizing anything. 1000x500 RGBA at 16 bits asks for 500,000 * 8 =
// 4,000,000 bytes.
png_bytep* allocate(void* ctx, PngState* st) {
  auto* t = static_cast<Target*>(ctx);
  int bytes = st->bit_depth == 16 ? 2 : 1;
  if (auto c = check_cap(st->width, st->height, uint64_t(st->channels) * bytes); !c) {
    t->error = c.error();
    t->failed = true;
    return nullptr;
  }
  // Rows must have no padding, as later code finds a pixel by width and pixel size alone.
  if (st->rowbytes != size_t(st->width) * st->channels * bytes || (st->bit_depth != 8 && st->bit_depth != 16)) {
    t->error = AppError::image("unsupported PNG sample layout");
    t->failed = true;
    return nullptr;
  }
  t->pixels.resize(st->rowbytes * st->height);
  t->rows.resize(st->height);
  for (uint32_t y = 0; y < st->height; ++y) t->rows[y] = t->pixels.data() + size_t(y) * st->rowbytes;
  return t->rows.data();
}

}  // namespace

Result<Raw> decode_png(std::string_view bytes) {
  PngSource src{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  PngState st{};
  st.orientation = 1;
  Target t;
  bool ok = run_png(&src, &st, allocate, &t);
  // Checked before ok, because a refusal by allocate leaves st.message empty.
  if (t.failed) return fail(t.error);
  if (!ok) return fail(AppError::image(st.message[0] ? st.message : "damaged PNG data"));
  static constexpr PixelType k8[] = {PixelType::Gray8, PixelType::GrayAlpha8, PixelType::Rgb8, PixelType::Rgba8};
  static constexpr PixelType k16[] = {PixelType::Gray16, PixelType::GrayAlpha16, PixelType::Rgb16, PixelType::Rgba16};
  if (st.channels < 1 || st.channels > 4) return fail(AppError::image("unsupported PNG channel count"));
  Raw raw;
  raw.image.width = st.width;
  raw.image.height = st.height;
  raw.image.type = st.bit_depth == 16 ? k16[st.channels - 1] : k8[st.channels - 1];
  raw.image.data = std::move(t.pixels);
  raw.orientation = st.orientation;
  raw.full_width = st.width;
  raw.full_height = st.height;
  return raw;
}

}  // namespace tagloom::images::detail
