#pragma once
// An eighth-scale JPEG decode reads only the DC coefficient of every full-resolution component's
// blocks, yet still has to entropy-decode all their AC coefficients to find where each block
// ends, and that is most of its time. This rewrites such a file's scan with those AC coefficients
// dropped, so the decoder gets the same picture at an eighth of the cost of that search.
#include <optional>
#include <string>
#include <string_view>

namespace tagloom::images {

// For a baseline, Huffman-coded, single-scan 8-bit JPEG: the same file whose components at full
// sampling keep only their DC coefficients (the others stay as they are), which decodes at 1/8
// scale to exactly the pixels of the original. Nothing when the file is of any other kind or
// anything in it is out of the ordinary (damage, odd tables, restart numbering): the caller then
// decodes the original, whose decoder knows how to deal with it.
std::optional<std::string> jpeg_dc_only(std::string_view jpeg);

}  // namespace tagloom::images
