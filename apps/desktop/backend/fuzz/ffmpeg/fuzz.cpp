// What ffmpeg and ffprobe print, read back: stream descriptions, durations, progress lines,
// versions, and the hiding of the address's password in any of it.
#include <cmath>
#include <cstdint>

#include "fuzz_check.hpp"
#include "support/stream_url.hpp"
#include "video/ffmpeg.hpp"
#include "video/probe.hpp"

using namespace tagloom;
using namespace tagloom::video;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is a stream address, the rest ffmpeg's output.
  size_t nl = in.find('\n');
  std::string_view url = in.substr(0, nl), text = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  (void)dump_json(stream_info_json(parse_stream_info(text)));
  (void)explain_stream_error(text);
  if (auto d = parse_duration(text)) FUZZ_CHECK(!std::isnan(*d));
  for (auto line : non_blank_lines(text)) (void)parse_frame_line(line);
  (void)parse_ffmpeg_major(text);
  (void)last_lines(text, 4, "\n");

  // A masked address and a masked output hold no password.
  std::string_view secret = stream_url_user_info(url);
  std::string masked = mask_stream_url(url);
  if (!secret.empty() && secret.find('*') == std::string_view::npos) {
    FUZZ_CHECK(masked.find("***") != std::string::npos);
    // Only text of the address itself is checked: the output may hold the same bytes anywhere.
    std::string shown = hide_user_info(std::string(url) + " " + std::string(url), url);
    FUZZ_CHECK(shown.find(secret) == std::string::npos);
    FUZZ_CHECK(stream_url_user_info(masked) == "***");
  }
  (void)is_rtsp_url(url);
  return 0;
}
