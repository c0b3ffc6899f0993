#pragma once
// The screen rendition of a large picture: one JPEG per content hash under .cache/screen, fitted
// into 2048 × 2048, which the editor shows until a zoom needs the original's pixels. Decoding it
// here spares the page a full-size decode on every switch.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "images/decode.hpp"

namespace tagloom::images {

inline constexpr uint32_t kScreenSide = 2048;
inline constexpr int kScreenQuality = 88;

fs::path build_screen_path(const fs::path& project_dir, const std::string& hash);
// A w × h picture fitted into kScreenSide × kScreenSide, never enlarged.
std::pair<uint32_t, uint32_t> screen_size(uint32_t w, uint32_t h);
// Pictures that already fit are shown as they are and get no rendition.
inline bool wants_screen_rendition(uint32_t w, uint32_t h) { return w > kScreenSide || h > kScreenSide; }
// Decodes `bytes` (a JPEG at a reduced DCT scale) and writes the rendition to `out` through a
// temporary file and a rename.
Status make_screen_rendition(std::string_view bytes, const fs::path& source, const fs::path& out);
// The rendition's path, making it first when it is missing. Callers asking for the same picture at
// once share one decode.
Result<fs::path> ensure_screen_rendition(const fs::path& project_dir, const std::string& stored,
                                         const std::string& hash);
// The look-ahead's variant: makes the rendition unless it exists or is being made (then false).
// A request never waits for it: the look-ahead runs at the lowest priority, so a request arriving
// meanwhile makes its own copy rather than wait on a thread the window may be starving.
Result<bool> make_screen_rendition_ahead(const fs::path& project_dir, const std::string& stored,
                                         const std::string& hash);
// Drops the thumbnail and the rendition of a content hash (missing files are no failure).
void remove_cached_renditions(const fs::path& project_dir, const std::string& hash);

}  // namespace tagloom::images
