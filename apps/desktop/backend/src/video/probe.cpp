/*
 * Asks ffmpeg to open a stream address and turns what it prints into a StreamInfo or a message for
 * the user. probe_stream_url leads: run_ffmpeg_probe gathers the text, parse_stream_info reads a
 * successful one, and explain_stream_error looks for a known cause in a failed one. The first
 * attempt does not ask for UDP; an RTSP address may get a second that does. Which attempt succeeds
 * also updates the addresses kept by udp_stream_urls.
 */
#include "video/probe.hpp"

#include <signal.h>

#include <charconv>
#include <thread>
#include <vector>

#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::video {

json stream_info_json(const StreamInfo& s) {
  // Live means no more than that no duration was read. A width, height or fps of 0 means the value
  // was not found in ffmpeg's text.
  return json{{"width", s.width},
              {"height", s.height},
              {"fps", s.fps},
              {"durationSecs", s.duration_secs ? json(*s.duration_secs) : json(nullptr)},
              {"isLive", !s.duration_secs.has_value()},
              {"codec", s.codec}};
}

ProbeAttempt run_ffmpeg_probe(const fs::path& ffmpeg, std::string_view url, bool udp, ProbeTiming timing) {
  ProcessBuilder b(ffmpeg.string());
  b.arg("-hide_banner");
  add_stream_input_options(b, ffmpeg, url, 8'000'000, udp);
  // No output is named, so ffmpeg describes the input and then exits with an error. That is why
  // the exit status is ignored and the text alone decides.
  b.arg("-i");
  b.arg(std::string(url));
  b.in = Stdio::Null;
  b.out = Stdio::Null;
  b.err = Stdio::Pipe;
  auto child = Child::spawn(b);
  if (!child) return {false, false, i18n::tr("无法启动 ffmpeg：{e}", {{"e", child.error().cause}})};
  Fd err = child->take_stderr();
  SharedText text;
  // The pipe has to be drained while the loop below polls, or ffmpeg could block on a full pipe
  // and never exit. The thread borrows text and err, so it must be joined before either goes away.
  std::thread reader([&] { read_child_stderr(text, err.get()); });
  // Stays true unless an exit is seen. With the default timing that allows 30 polls of 500 ms,
  // about 15 seconds; a failing try_wait counts as still running.
  bool killed = true;
  for (int i = 0; i < timing.polls; ++i) {
    auto st = child->try_wait();
    if (st && *st) {
      killed = false;
      break;
    }
    std::this_thread::sleep_for(timing.interval);
  }
  // The kill comes before the wait and the join, since both would otherwise hang on an ffmpeg that
  // does not stop by itself.
  if (killed) child->kill_group(SIGKILL);
  (void)child->wait();
  reader.join();
  ProbeAttempt a;
  a.text = text.get();
  // Checked before the timeout, so a run that described its video and was then killed still
  // succeeds.
  if (a.text.find("Video:") != std::string::npos) {
    a.ok = true;
    return a;
  }
  std::string low = ascii_lower(a.text);
  a.timed_out = killed || low.find("timed out") != std::string::npos || low.find("-138") != std::string::npos ||
                low.find("10060") != std::string::npos;
  return a;
}

namespace {

std::optional<uint32_t> read_u32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared too: "1080p" is
  // refused instead of read as 1080. A number too large for the type is refused through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> read_f64(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

StreamInfo parse_stream_info(std::string_view text) {
  StreamInfo info;
  if (auto at = text.find("Duration:"); at != std::string_view::npos) {
    std::string_view v = text.substr(at + 9);
    v = trim_unicode(v.substr(0, v.find(',')));
    if (!v.starts_with("N/A")) info.duration_secs = parse_duration(text);
  }
  // ffmpeg may print "Video:" in a warning before the stream line, so the line that describes a
  // stream wins, then one that gives a rate, then the first.
  std::optional<std::string_view> first, with_rate, stream;
  for (auto l : non_blank_lines(text)) {
    auto at = l.find("Video:");
    if (at == std::string_view::npos) continue;
    std::string_view rest = l.substr(at);
    if (!first) first = rest;
    if (!with_rate && rest.find(" fps") != std::string_view::npos) with_rate = rest;
    if (l.substr(0, at).find("Stream #") != std::string_view::npos) {
      stream = rest;
      break;
    }
  }
  if (!first) return info;
  std::string_view line = stream ? *stream : with_rate ? *with_rate : *first;

  std::string_view codec = trim_unicode(line.substr(6));
  // The line starts at "Video:", six characters long. From "Video: h264 (High), yuv420p" this
  // keeps "h264".
  codec = trim_unicode(codec.substr(0, codec.find_first_of(" (,")));
  info.codec = std::string(codec);

  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    // Splitting at spaces as well as commas separates "25 fps" into two tokens, which the rate
    // search below relies on.
    size_t j = line.find_first_of(", ", i);
    if (j == std::string_view::npos) j = line.size();
    auto t = trim_unicode(line.substr(i, j - i));
    if (!t.empty()) tokens.push_back(t);
    i = j + 1;
  }
  for (auto t : tokens) {
    auto x = t.find('x');
    if (x == std::string_view::npos) continue;
    auto w = read_u32(t.substr(0, x)), h = read_u32(t.substr(x + 1));
    // Codec tags are printed in hex and contain an x too: "0x31637661" splits into 0 and 31637661,
    // and the minimum of 16 rejects it.
    if (w && h && *w >= 16 && *h >= 16) {
      info.width = *w;
      info.height = *h;
      break;
    }
  }
  // Starts at 1 because the rate is the token before "fps". A rate that is not a plain number
  // leaves fps as it was.
  for (size_t k = 1; k < tokens.size(); ++k)
    if (tokens[k] == "fps")
      if (auto f = read_f64(tokens[k - 1])) info.fps = *f;
  return info;
}

std::optional<std::string> explain_stream_error(std::string_view text) {
  std::string low = ascii_lower(text);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  // A status code counts only as a whole number: a port such as 40437 holds "404" too.
  auto has_code = [&](std::string_view code) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = low.find(code); at != std::string::npos; at = low.find(code, at + 1)) {
      size_t end = at + code.size();
      if ((at == 0 || !digit(low[at - 1])) && (end == low.size() || !digit(low[end]))) return true;
    }
    return false;
  };
  // The first matching rule wins, so a text with both 401 and 404 gets the advice about the login.
  if (has_code("401") || has("unauthorized"))
    return i18n::tr("账号或密码不对（地址格式：rtsp://账号:密码@IP:端口/路径，密码里有 @ # 等符号要换成 %40 %23）");
  if (has_code("404")) return i18n::tr("地址里的路径不对，查一下摄像头或录像机说明书里的 RTSP 地址格式");
  if (has("connection refused") || has_code("10061")) return i18n::tr("对方拒绝连接：IP 或端口不对，或者摄像头没开 RTSP");
  if (has_code("461") || has("unsupported transport")) return i18n::tr("摄像头不支持这种传输方式");
  return std::nullopt;
}

Result<StreamInfo> probe_stream_url(lib::AppHandle& app, const runtime::Runtime& rt, std::string_view raw,
                                    ProbeTiming timing) {
  std::string url(trim_unicode(raw));
  if (url.find("://") == std::string::npos)
    return fail(AppError::message(i18n::tr("请填写视频流地址（rtsp:// 或 http(s):// 开头）")));
  auto discard = [](std::string_view) {};
  fs::path ffmpeg = TRY(locate_ffmpeg(rt, discard, ffmpeg_download_progress(app)));
  bool rtsp = is_rtsp_url(url);

  ProbeAttempt first = run_ffmpeg_probe(ffmpeg, url, false, timing);
  if (first.ok) {
    // The address works without UDP, so an entry from an earlier UDP success must not stay.
    udp_stream_urls::remove(url);
    return parse_stream_info(first.text);
  }
  std::string low = ascii_lower(first.text);
  auto advice = explain_stream_error(first.text);
  bool try_udp = false;
  // A refused transport has advice of its own, so it is tested first; otherwise that advice would
  // rule out the retry. Other recognised causes, such as a wrong password, would not change with
  // the transport and are not retried.
  if (low.find("461") != std::string::npos || low.find("unsupported transport") != std::string::npos)
    try_udp = rtsp;
  else if (rtsp)
    try_udp = !advice;
  if (try_udp) {
    discard(i18n::tr("TCP 方式连不上，改用 UDP 再试一次"));
    ProbeAttempt second = run_ffmpeg_probe(ffmpeg, url, true, timing);
    if (second.ok) {
      udp_stream_urls::add(url);
      return parse_stream_info(second.text);
    }
  }
  // From here on the first attempt is reported, even when a UDP attempt followed and failed as
  // well.
  if (advice) return fail(AppError::message(i18n::tr("读不到视频流：{why}", {{"why", *advice}})));
  if (first.timed_out)
    return fail(AppError::message(i18n::tr(
        "连接超时：等了十几秒没收到画面。确认 IP、端口（RTSP 一般是 554）、账号密码都对，这台电脑和摄像头在同一个网络里；可以先用 VLC 打开同一个地址试试")));
  // ffmpeg may repeat the address in its errors, and an address can carry a user name and
  // password, so the text goes through hide_user_info before it is shown.
  std::string why = hide_user_info(last_lines(first.text, 3, "；"), url);
  if (why.empty()) why = i18n::tr("地址可能不对");
  return fail(AppError::message(i18n::tr("读不到视频流：{why}", {{"why", why}})));
}

}  // namespace tagloom::video
