#pragma once
// A JPEG at an eighth of its size straight from its scan: every full-sampling component's pixel
// is its block's mean, which only the DC coefficient carries, so no lean copy has to be written
// and decoded again. Subsampled chroma is made as libjpeg-turbo makes it at that scale, so the
// pixels are the library's own, byte for byte: the thumbnails, video frames and package splits
// that share the decode do not change.
#include <cstdint>
#include <string_view>

namespace tagloom::images {

// For a file jpeg_dc_only takes, whose `channels` say what the library decodes it to (1: one
// grey component; 3: three YCbCr components, turned into RGB): writes its ceil(w/8) × ceil(h/8)
// pixels, rows top to bottom, to `out`. False when the file is of another kind, its sampling is
// one the library scales otherwise, or anything in it is out of the ordinary; `out` is then
// not to be used and the caller decodes the file through the library.
bool jpeg_eighth(std::string_view jpeg, int channels, uint8_t* out);

}  // namespace tagloom::images
