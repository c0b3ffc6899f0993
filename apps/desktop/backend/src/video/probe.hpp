#pragma once
// Testing a stream address before a capture: one ffmpeg run (for RTSP a second one over UDP)
// that only opens the input and describes it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "video/ffmpeg.hpp"

namespace tagloom::video {

struct StreamInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  double fps = 0;
  std::optional<double> duration_secs;
  std::string codec;
};
json stream_info_json(const StreamInfo& s);

struct ProbeAttempt {
  bool ok = false;
  bool timed_out = false;
  std::string text;  // ffmpeg's error output, or the start failure
};

// How long an attempt may run before its ffmpeg is killed.
struct ProbeTiming {
  int polls = 30;
  std::chrono::milliseconds interval{500};
};

ProbeAttempt run_ffmpeg_probe(const fs::path& ffmpeg, std::string_view url, bool udp, ProbeTiming timing = {});
StreamInfo parse_stream_info(std::string_view text);
// Advice for a failure text, translated; none when no rule matches.
std::optional<std::string> explain_stream_error(std::string_view text);
Result<StreamInfo> probe_stream_url(lib::AppHandle& app, const runtime::Runtime& rt, std::string_view url,
                                    ProbeTiming timing = {});

}  // namespace tagloom::video
