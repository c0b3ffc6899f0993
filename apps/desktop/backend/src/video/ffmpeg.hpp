#pragma once
// What frame extraction, stream capture and the stream probe share about ffmpeg: finding it, the
// input options of a network stream, the addresses that only work over UDP, its error output,
// and the "video-progress" event.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace tagloom::video {
namespace fs = std::filesystem;

using FfmpegLog = std::function<void(std::string_view)>;
// (tool name, bytes done, bytes total, bytes per second)
using DownloadProgress = std::function<void(std::string_view, uint64_t, uint64_t, uint64_t)>;

// The places ffmpeg is looked for, in order: the `ffmpeg` setting (a folder gets "ffmpeg"
// joined), <envRoot>/bin/ffmpeg, then every PATH entry. Built afresh each call.
std::vector<fs::path> ffmpeg_candidates(const runtime::Runtime& rt);
// The first candidate that is a regular file. When there is none, ffmpeg is downloaded into
// <envRoot>/bin (one download at a time in the process): the two archive sites in turn, each
// checked against the SHA-256 its digest site publishes.
Result<fs::path> locate_ffmpeg(const runtime::Runtime& rt, const FfmpegLog& log, const DownloadProgress& progress);

// The digest for the archive at `archive_url` in a published digest text: the first line
// "<hex>" or "<hex>  <file>" (sha256sum's form) whose file, if named, is the archive's own.
std::optional<std::string> digest_for(std::string_view text, std::string_view archive_url);

// {stage, done, total, speed, detail} as "video-progress"; a failure to send is ignored.
void emit_video_progress(lib::AppHandle& app, std::string_view stage, uint64_t done, uint64_t total, uint64_t speed,
                         std::string_view detail);
// The download reports of locate_ffmpeg as "video-progress" of stage "download".
DownloadProgress ffmpeg_download_progress(lib::AppHandle& app);

// The major version that "ffmpeg -version" prints; 99 when it prints none that reads.
uint32_t parse_ffmpeg_major(std::string_view version_output);
// parse_ffmpeg_major of the program's "-version" output, remembered for the last path asked.
uint32_t ffmpeg_major_version(const fs::path& ffmpeg);

// The address begins with "rtsp" (case-sensitive, so rtsps counts and RTSP does not).
bool is_rtsp_url(std::string_view url);
// Appends the transport and time-out options a network input gets before "-i".
void add_stream_input_options(ProcessBuilder& cmd, const fs::path& ffmpeg, std::string_view url,
                              uint64_t timeout_us, bool udp);

// Stream addresses that answered the probe only over UDP, for this run of the program.
namespace udp_stream_urls {
bool contains(std::string_view url);
void add(std::string_view url);
void remove(std::string_view url);
}  // namespace udp_stream_urls

// The lines of `text` (split at "\n", a "\r" before it dropped) that hold more than white space,
// untrimmed.
std::vector<std::string_view> non_blank_lines(std::string_view text);
// The last `n` non-blank lines joined with `sep`.
std::string last_lines(std::string_view text, size_t n, std::string_view sep);
// `text` with every occurrence of the address's user-info replaced by "***": ffmpeg prints the
// address it was given, password included.
std::string hide_user_info(std::string_view text, std::string_view url);

// A child's standard-error text, stored once when the output has ended.
struct SharedText {
  std::mutex mu;
  std::string text;
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};
// Reads `fd` to its end, decodes it as UTF-8 (invalid bytes become U+FFFD) and stores it. Only
// the last few MiB are kept: the tail is what matters.
void read_child_stderr(SharedText& out, int fd);

// The first "Duration:" of ffmpeg's output as seconds (hh:mm:ss.ss); none for N/A and the like.
std::optional<double> parse_duration(std::string_view text);
// The value of a "frame=N" progress line, trimmed; none for any other line.
std::optional<uint64_t> parse_frame_line(std::string_view line);
// 1 / every when every > 0, else 1.
double frame_rate(double every);
// The largest frame limit and interval a request may ask for.
inline constexpr uint64_t kMaxFrameLimit = 10'000'000;
inline constexpr double kMaxEvery = 86'400;
// Refuses a frame limit or interval beyond those, where a command reads them.
Status check_frame_request(double every, uint64_t max_frames);
// The shortest fixed-point text that reads back as the same number ("0.5", "4", "0.3333333333333333").
std::string number_text(double v);

}  // namespace tagloom::video
