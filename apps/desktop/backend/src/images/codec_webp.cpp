/*
 * Decodes an in-memory WebP, still or animated, into 8-bit RGB or RGBA. The header alone gives the
 * size and the need for alpha, which settle the cap check and the buffer before any pixel is
 * decoded. A still picture is decoded straight into that buffer, while an animation's first frame
 * is copied out of the animation decoder. The orientation comes from a separate pass over the
 * container.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "images/codecs.hpp"

namespace tagloom::images::detail {

namespace {
const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged WebP data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "unexpected end of WebP data";
    default: return "damaged WebP data";
  }
}

// Never fails the decode: a container that cannot be parsed, or one without EXIF, yields 1, the
// upright orientation.
int webp_orientation(const WebPData& data) {
  WebPDemuxer* d = WebPDemux(&data);
  if (!d) return 1;
  int o = 1;
  if (WebPDemuxGetI(d, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(d, "EXIF", 1, &it)) {
      // The chunk bytes are reached through the iterator, so they are read before it and the
      // demuxer are released.
      o = exif_orientation(std::string_view(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size));
      WebPDemuxReleaseChunkIterator(&it);
    }
  }
  WebPDemuxDelete(d);
  return o;
}
}  // namespace

Result<Raw> decode_webp(std::string_view bytes) {
  auto src = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(src, bytes.size(), &f);
  if (st != VP8_STATUS_OK) return fail(AppError::image(status_text(st)));
  // The animation decoder hands out four-byte pixels, so an animation is stored as RGBA even if no
  // frame is transparent.
  const bool alpha = f.has_alpha || f.has_animation;
  TRY(check_cap(uint64_t(f.width), uint64_t(f.height), alpha ? 4 : 3));
  WebPData data{src, bytes.size()};
  Raw raw;
  raw.orientation = webp_orientation(data);
  raw.full_width = uint32_t(f.width);
  raw.full_height = uint32_t(f.height);
  raw.image.width = uint32_t(f.width);
  raw.image.height = uint32_t(f.height);
  raw.image.type = alpha ? PixelType::Rgba8 : PixelType::Rgb8;
  size_t stride = size_t(f.width) * (alpha ? 4 : 3);
  raw.image.data.resize(stride * size_t(f.height));

  if (f.has_animation) {
    // An animation shows its first frame.
    WebPAnimDecoderOptions o;
    if (!WebPAnimDecoderOptionsInit(&o)) return fail(AppError::image("unsupported WebP feature"));
    o.color_mode = MODE_RGBA;
    o.use_threads = 0;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &o);
    if (!dec) return fail(AppError::image("damaged WebP data"));
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int ts = 0;
    // The canvas must match the size used for the buffer, because the copy below takes the
    // buffer's length from the frame.
    bool ok = WebPAnimDecoderGetInfo(dec, &info) && info.canvas_width == uint32_t(f.width) &&
              info.canvas_height == uint32_t(f.height) && WebPAnimDecoderGetNext(dec, &frame, &ts) && frame;
    // The frame belongs to the decoder, so it is copied before the decoder is deleted.
    if (ok) std::memcpy(raw.image.data.data(), frame, raw.image.data.size());
    WebPAnimDecoderDelete(dec);
    if (!ok) return fail(AppError::image("damaged WebP data"));
    return raw;
  }
  // Decodes into the sized buffer; the stride has no padding, so 1000 RGBA pixels take 4000 bytes
  // per row.
  uint8_t* r = alpha ? WebPDecodeRGBAInto(src, bytes.size(), raw.image.data.data(), raw.image.data.size(), int(stride))
                     : WebPDecodeRGBInto(src, bytes.size(), raw.image.data.data(), raw.image.data.size(), int(stride));
  if (!r) return fail(AppError::image("damaged WebP data"));
  return raw;
}

}  // namespace tagloom::images::detail
