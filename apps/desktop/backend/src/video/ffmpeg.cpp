/*
 * Finds or fetches the ffmpeg program, builds the options for a network input, and turns what
 * ffmpeg prints into numbers and readable text. A lookup walks the candidate paths without a lock
 * and goes on to the download, which is serialised and looks again, only when none of them is a
 * regular file. The version cache, the UDP address list and the download each have their own
 * process-wide mutex, and no function here holds two of them at once. The text helpers keep no
 * state and report unreadable input as an empty result or a fallback value, not as an error.
 */
#include "video/ffmpeg.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/archive.hpp"
#include "support/http.hpp"
#include "runtime/locate.hpp"
#include "runtime/sites.hpp"
#include "support/fs_util.hpp"
#include "support/sha256.hpp"
#include "support/stream_url.hpp"
#include "support/unicode.hpp"

namespace tagloom::video {

namespace {

// stat follows symbolic links, so a link to a program counts. The execute permission is not looked
// at, and a path that cannot be examined counts as absent.
bool is_program_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex g_version_mu;
// Holds a single entry keyed by path; asking about another path replaces it.
std::optional<std::pair<fs::path, uint32_t>> g_version_cache;

std::mutex g_udp_mu;
std::vector<std::string> g_udp_urls;

// 4 << 20 is 4,194,304 bytes, that is 4 MiB.
constexpr size_t kStderrKeep = 4u << 20;

// Two first uses at once would write the same archive; the second waits and finds the program.
std::mutex g_download_mu;

std::optional<fs::path> first_program(const runtime::Runtime& rt) {
  for (auto& c : ffmpeg_candidates(rt))
    if (is_program_file(c)) return c;
  return std::nullopt;
}

Result<std::string> published_digest(const std::string& digest_url, const std::string& archive_url) {
  auto text = TRY(http_get_text(digest_url, {std::chrono::seconds(60)}));
  if (auto d = digest_for(text, archive_url)) return *d;
  return fail(AppError::message(i18n::tr("{url} 里没有 SHA-256 校验值", {{"url", digest_url}})));
}

// The digest comes first, so a source without a usable one fails before the large archive is
// fetched. Each TRY leaves at the first failure, and the caller removes whatever was left at the
// archive path.
Status download_from(const std::string& url, const std::string& digest_url, const fs::path& archive,
                     const fs::path& target, const DownloadProgress& progress) {
  DownloadOptions opts;
  opts.sha256 = TRY(published_digest(digest_url, url));
  TRY(download_to_file(
      url, archive, [&](uint64_t done, uint64_t total, uint64_t speed) {
        // The callback may be empty, and calling an empty std::function would throw.
        if (progress) progress("ffmpeg", done, total, speed);
      },
      opts));
  auto bytes = TRY(read_file(archive));
  TRY(runtime::extract_zip_entry(bytes, "ffmpeg", target));
  return {};
}

Result<fs::path> download_ffmpeg(const runtime::Runtime& rt, const FfmpegLog& log, const DownloadProgress& progress) {
  // Held for the whole download, because both the archive and the target have fixed names that
  // concurrent runs would share.
  std::lock_guard lock(g_download_mu);
  // The caller looked without the lock, so another thread may have put the program in place while
  // this one waited.
  if (auto found = first_program(rt)) return *found;
  fs::path bin = runtime::resolve_env_root(rt) / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return fail(AppError::io_code(ec));
  const fs::path target = bin / "ffmpeg", archive = bin / "ffmpeg-download.zip";
  auto say = [&](const std::string& text) {
    if (log) log(text);
  };
  std::vector<std::string> errors;
  const std::pair<runtime::Site, runtime::Site> sources[] = {
      {runtime::Site::ffmpegArchive1, runtime::Site::ffmpegDigest1},
      {runtime::Site::ffmpegArchive2, runtime::Site::ffmpegDigest2}};
  // The first source that works ends the loop. A failure is logged and kept, so the final message
  // can name the reason for each source.
  for (auto [archive_site, digest_site] : sources) {
    const std::string& url = runtime::site(archive_site);
    say(i18n::tr("下载 ffmpeg：{url}", {{"url", url}}));
    auto r = download_from(url, runtime::site(digest_site), archive, target, progress);
    // A broken transfer leaves its partial file; neither is of use to the next source.
    fs::remove(archive, ec);
    // The error code only keeps remove from throwing when there is no such file; r alone decides
    // what happens next.
    fs::remove(part_path(archive), ec);
    if (r) return target;
    std::string e = format_error(r.error());
    say(i18n::tr("下载失败：{e}", {{"e", e}}));
    errors.push_back(std::move(e));
  }
  std::string joined;
  for (auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
  // What to do first, then why the download did not help.
  return fail(AppError::message(i18n::tr("没有找到 ffmpeg，请先用系统的包管理器安装（如 apt install ffmpeg），或在设置里指定路径") +
                                "\n" + i18n::tr("下载失败：{e}", {{"e", joined}})));
}

}  // namespace

// Nothing is checked for existence here, so callers must test each path themselves. The settings
// are loaded on each call, which lets a changed ffmpeg path take effect without a restart.
std::vector<fs::path> ffmpeg_candidates(const runtime::Runtime& rt) {
  std::vector<fs::path> out;
  auto s = lib::load_settings(rt.roaming_dir);
  if (s.ffmpeg && !trim_unicode(*s.ffmpeg).empty()) {
    fs::path p(*s.ffmpeg);
    out.push_back(is_folder(p) ? p / "ffmpeg" : p);
  }
  out.push_back(runtime::resolve_env_root(rt) / "bin" / "ffmpeg");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // The entry is handled before the test for a last colon, so the final one is not lost:
    // "/usr/bin::/bin" gives /usr/bin/ffmpeg and /bin/ffmpeg.
    for (;;) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty entry would mean the current folder; a tool is never taken from there.
      if (!entry.empty()) out.push_back(fs::path(entry) / "ffmpeg");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

Result<fs::path> locate_ffmpeg(const runtime::Runtime& rt, const FfmpegLog& log, const DownloadProgress& progress) {
  if (auto found = first_program(rt)) return *found;
  return download_ffmpeg(rt, log, progress);
}

std::optional<std::string> digest_for(std::string_view text, std::string_view archive_url) {
  // With no slash, rfind gives npos and adding 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string_view name = archive_url.substr(archive_url.rfind('/') + 1);
  for (auto line : non_blank_lines(text)) {
    line = trim_unicode(line);
    auto gap = line.find_first_of(" \t");
    std::string_view hex = line.substr(0, gap);
    if (!is_sha256_hex(hex)) continue;
    // A line holding nothing but a digest leaves the file name empty, and is then accepted for
    // whatever archive was asked about.
    std::string_view file = gap == std::string_view::npos ? std::string_view{} : trim_unicode(line.substr(gap));
    if (file.starts_with('*')) file.remove_prefix(1);  // sha256sum's binary mark
    if (file.starts_with("./")) file.remove_prefix(2);
    if (file.empty() || file == name) return ascii_lower(hex);
  }
  return std::nullopt;
}

void emit_video_progress(lib::AppHandle& app, std::string_view stage, uint64_t done, uint64_t total, uint64_t speed,
                         std::string_view detail) {
  json payload = {{"stage", std::string(stage)},
                  {"done", done},
                  {"total", total},
                  {"speed", speed},
                  {"detail", std::string(detail)}};
  (void)app.emit("video-progress", payload);
}

DownloadProgress ffmpeg_download_progress(lib::AppHandle& app) {
  // The callback keeps a reference to app, so app must outlive it. The tool name is dropped
  // because the detail text already says what is being downloaded.
  return [&app](std::string_view, uint64_t done, uint64_t total, uint64_t speed) {
    emit_video_progress(app, "download", done, total, speed, i18n::tr("正在下载 ffmpeg（首次使用，约 90MB）"));
  };
}

// "ffmpeg version n6.1.1" skips the n, reads the digits up to the dot and gives 6. "ffmpeg version
// N-109" has no digit right after the N and gives 99, which makes callers treat an unnumbered
// build as a recent one.
uint32_t parse_ffmpeg_major(std::string_view out) {
  constexpr std::string_view kMark = "ffmpeg version ";
  auto at = out.find(kMark);
  if (at == std::string_view::npos) return 99;
  std::string_view rest = out.substr(at + kMark.size());
  size_t i = 0;
  while (i < rest.size() && (rest[i] == 'N' || rest[i] == 'n')) ++i;
  size_t j = i;
  while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
  if (j == i) return 99;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + j, v);
  if (ec != std::errc() || p != rest.data() + j) return 99;
  return v;
}

uint32_t ffmpeg_major_version(const fs::path& ffmpeg) {
  {
    // The lock is released before the program runs, so a slow start does not block other callers.
    // Two threads may then both run it, and the later one simply stores its answer over the first.
    std::lock_guard lock(g_version_mu);
    if (g_version_cache && g_version_cache->first == ffmpeg) return g_version_cache->second;
  }
  std::string out;
  // A failed run leaves the text empty, which parses as 99, and that answer is cached like any
  // other.
  if (auto r = run_captured(ProcessBuilder(ffmpeg.string(), {"-version"}))) out = r->out;
  uint32_t major = parse_ffmpeg_major(sanitize_utf8(out));
  std::lock_guard lock(g_version_mu);
  g_version_cache = {ffmpeg, major};
  return major;
}

bool is_rtsp_url(std::string_view url) { return url.starts_with("rtsp"); }

// The time-out is in microseconds, so 5000000 means five seconds. These are input options and have
// to be added before the "-i" they apply to; udp has an effect on RTSP addresses only.
void add_stream_input_options(ProcessBuilder& cmd, const fs::path& ffmpeg, std::string_view url,
                              uint64_t timeout_us, bool udp) {
  std::string t = std::to_string(timeout_us);
  if (is_rtsp_url(url)) {
    cmd.arg("-rtsp_transport");
    cmd.arg(udp ? "udp" : "tcp");
    // ffmpeg 5 dropped -stimeout for RTSP in favour of -timeout. In older releases -timeout made
    // the RTSP input wait for incoming connections, so the two cannot be swapped.
    cmd.arg(ffmpeg_major_version(ffmpeg) >= 5 ? "-timeout" : "-stimeout");
    cmd.arg(t);
  } else {
    cmd.arg("-rw_timeout");
    cmd.arg(t);
  }
}

namespace udp_stream_urls {
bool contains(std::string_view url) {
  std::lock_guard lock(g_udp_mu);
  return std::find(g_udp_urls.begin(), g_udp_urls.end(), url) != g_udp_urls.end();
}
void add(std::string_view url) {
  std::lock_guard lock(g_udp_mu);
  // Keeping entries unique makes repeated adds harmless and lets the list grow only with distinct
  // addresses.
  if (std::find(g_udp_urls.begin(), g_udp_urls.end(), url) == g_udp_urls.end()) g_udp_urls.emplace_back(url);
}
void remove(std::string_view url) {
  std::lock_guard lock(g_udp_mu);
  std::erase(g_udp_urls, std::string(url));
}
}  // namespace udp_stream_urls

// The returned views point into text, so its buffer must outlive them.
std::vector<std::string_view> non_blank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Text ending in a newline brings i to text.size(), which is still a valid start for substr; the
  // empty last line is then dropped as blank.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(i, last ? std::string_view::npos : nl - i);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_unicode(line).empty()) out.push_back(line);
    if (last) break;
    i = nl + 1;
  }
  return out;
}

std::string last_lines(std::string_view text, size_t n, std::string_view sep) {
  auto lines = non_blank_lines(text);
  // The test comes before the subtraction because these are unsigned: asking for 5 of 3 lines
  // would otherwise wrap. With 5 lines and n = 2, the copy starts at index 3.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t k = from; k < lines.size(); ++k) {
    if (k > from) out += sep;
    out += lines[k];
  }
  return out;
}

std::string hide_user_info(std::string_view text, std::string_view url) {
  auto info = stream_url_user_info(url);
  // This return is also what lets the loop below end: an empty needle matches at every position
  // and i would never advance.
  if (info.empty()) return std::string(text);
  std::string out;
  size_t i = 0;
  for (;;) {
    auto at = text.find(info, i);
    if (at == std::string_view::npos) break;
    out += text.substr(i, at - i);
    out += "***";
    i = at + info.size();
  }
  out += text.substr(i);
  return out;
}

void read_child_stderr(SharedText& out, int fd) {
  std::string bytes;
  (void)read_to_end(fd, bytes, kStderrKeep);
  // The cut may fall inside a multi-byte character, so decoding has to come after it.
  if (bytes.size() > kStderrKeep) bytes.erase(0, bytes.size() - kStderrKeep);
  std::string text = sanitize_utf8(bytes);
  // Taken only for the move, so a reader calling get() does not wait while the child is still
  // writing.
  std::lock_guard lock(out.mu);
  out.text = std::move(text);
}

// "Duration: 00:01:30.50, start: 0" is cut at the comma and split at the colons, giving 0 * 3600 +
// 1 * 60 + 30.5 = 90.5. "N/A" has one part instead of three and gives none.
std::optional<double> parse_duration(std::string_view text) {
  auto at = text.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = text.substr(at + 9);
  v = v.substr(0, v.find(','));
  v = trim_unicode(v);
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    auto c = v.find(':', i);
    parts.push_back(v.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i));
    if (c == std::string_view::npos) break;
    i = c + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  parts[0] = trim_unicode(parts[0]);
  double sum = 0;
  const double scale[3] = {3600, 60, 1};
  for (int k = 0; k < 3; ++k) {
    double x = 0;
    auto s = parts[k];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    // The number must use up its whole part, so a value with trailing characters is refused
    // instead of being read halfway.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    sum += x * scale[k];
  }
  return sum;
}

std::optional<uint64_t> parse_frame_line(std::string_view line) {
  line = trim_unicode(line);
  if (line.size() < 6 || !line.starts_with("frame=")) return std::nullopt;
  std::string_view v = trim_unicode(line.substr(6));
  // from_chars does not accept a leading plus, so it is taken off first.
  if (v.starts_with('+')) v.remove_prefix(1);
  // Requiring digits to the end turns away a status line such as "frame= 12 fps=25", which carries
  // more than the count.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

double frame_rate(double every) { return every > 0 ? 1.0 / every : 1.0; }

Status check_frame_request(double every, uint64_t max_frames) {
  // NaN compares false with everything, so the limit alone would let it through. Zero and negative
  // intervals pass, because frame_rate turns them into one frame per second.
  if (!std::isfinite(every) || every > kMaxEvery)
    return fail(AppError::message(i18n::tr("抽帧间隔不能超过 {max} 秒", {{"max", number_text(kMaxEvery)}})));
  if (max_frames > kMaxFrameLimit)
    return fail(AppError::message(i18n::tr("最多帧数不能超过 {max}", {{"max", std::to_string(kMaxFrameLimit)}})));
  return {};
}

std::string number_text(double v) {
  // Fixed notation writes out every zero of a very large or very small double, which can take more
  // than 300 characters. to_chars ignores the locale, so the decimal sign stays a dot.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "1";
  return std::string(buf, p);
}

}  // namespace tagloom::video
