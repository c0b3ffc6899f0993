/*
 * Records frames of a live stream by running ffmpeg into a fresh folder and importing its numbered
 * JPEGs while it still runs. The address is checked, ffmpeg is located, and the folder and its
 * UnfinishedFrames note are made before the child starts. One thread then drains stderr while the
 * calling thread reads progress lines and triggers imports. When both pipes have ended, it polls
 * for the exit, imports once more and cleans up. A single FrameImportState carries the counts
 * through all of these imports.
 */
#include "video/capture.hpp"

#include <charconv>
#include <cstdio>
#include <chrono>
#include <thread>

#include "i18n/translate.hpp"
#include "support/stream_url.hpp"
#include "support/unicode.hpp"
#include "video/extract.hpp"
#include "video/probe.hpp"
#include "video/unfinished.hpp"

namespace tagloom::video {

// For "u:p@cam:554/live" the steps leave "u:p@cam:554", then "cam:554", then "cam". The path goes
// first so that an "@" inside it is not taken for the end of the user part, and the port goes last
// because a password is set off by a colon too.
std::string host_label(std::string_view url) {
  std::string_view s = url;
  if (auto at = s.find("://"); at != std::string_view::npos) s = s.substr(at + 3);
  s = s.substr(0, s.find('/'));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  s = s.substr(0, s.find(':'));
  return label_text(s, "stream");
}

// Advice from explain_stream_error wins; the phrases below are only tried when it has none, and
// they are matched in lower case.
std::string capture_failure_reason(std::string_view ffmpeg_text) {
  if (auto advice = explain_stream_error(ffmpeg_text)) return *advice;
  std::string low = ascii_lower(ffmpeg_text);
  auto has = [&](std::string_view t) { return low.find(t) != std::string::npos; };
  if (has("timed out") || has("input/output error") || has("connection reset") || has("end of file"))
    return i18n::tr("连接断了或超时：确认摄像头或直播还在线、网络通畅，再试一次");
  return i18n::tr("读不到这个视频流：先用“测试连接”检查地址，或用 VLC 打开同一个地址试试");
}

namespace {
// to_chars, not printf: the window sets the locale from the environment, and a comma-decimal
// locale would hand ffmpeg "30,000".
std::string seconds_text(double minutes) {
  // The longest finite double has 309 digits before the point, so sign, point and three decimals
  // still fit. Half a minute gives "30.000".
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, minutes * 60, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "0.000";
  return std::string(buf, p);
}
}  // namespace

// A zero max_frames or max_minutes sets no limit: the capture then lasts until the stream ends or
// a stop kills ffmpeg.
Result<ExtractResult> capture_stream(const std::shared_ptr<state::Project>& project, const runtime::Runtime& rt,
                                     Extractor& extractor, const CaptureRequest& req, const OnProgress& on_progress,
                                     const OnFrames& on_frames, const DownloadProgress& download) {
  std::string url(trim_unicode(req.url));
  if (url.find("://") == std::string::npos)
    return fail(AppError::message(i18n::tr("请填写视频流地址（rtsp:// 或 http(s):// 开头）")));
  // Registered before ffmpeg is located, which may include a download: a stop during that time is
  // counted, and active.add then kills the new child at once.
  ActiveExtraction active(extractor, ActiveExtraction::Kind::Capture);
  // A live stream's rate is not known before it plays: the ceiling stands in for it.
  double fps = bounded_frame_rate(req.every, 0);
  fs::path ffmpeg = TRY(locate_ffmpeg(rt, [](std::string_view) {}, download));

  std::string base = host_label(url) + "_" + local_time_stamp();
  const fs::path images_dir = project->folder / "images";
  std::string folder_name = TRY(create_exclusive_folder(images_dir, "stream_" + base));
  FrameImportState st;
  st.folder = images_dir / folder_name;
  st.rel_folder = "images/" + folder_name;
  st.folder_text = sanitize_utf8(st.folder.native());
  st.project = project;
  st.on_frames = on_frames;
  // The folder exists before its note, so a failed note takes the folder away again.
  auto note = UnfinishedFrames::begin(*project, st.rel_folder);
  if (!note) {
    std::error_code ec;
    fs::remove_all(st.folder, ec);
    return fail(note.error());
  }
  {
    auto locked = project->lock();
    // Taken once, so st carries the same number through each periodic import: a highest batch of 7
    // gives 8, an empty table gives 1. The lock ends with this block and is not held while ffmpeg
    // runs.
    st.batch = TRY(locked.db.query_value<int64_t>("SELECT COALESCE(MAX(batch), 0) + 1 FROM images"));
  }

  std::string masked = mask_stream_url(url);
  on_progress("extract", 0, req.max_frames, 0, masked);

  bool udp = udp_stream_urls::contains(url);
  ProcessBuilder b(ffmpeg.string(), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"});
  add_stream_input_options(b, ffmpeg, url, 30'000'000, udp);
  b.arg("-i");
  b.arg(url);
  b.arg("-vf");
  b.arg("fps=" + number_text(fps) + (req.dedup ? ",mpdecimate" : ""));
  b.arg("-q:v");
  b.arg("2");
  // mpdecimate drops frames that barely differ from the one before. Without vfr ffmpeg could fill
  // those gaps with repeated frames again.
  if (req.dedup) {
    b.arg("-vsync");
    b.arg("vfr");
  }
  // Counted after the filters, so frames dropped by mpdecimate do not use up the limit.
  if (req.max_frames > 0) {
    b.arg("-frames:v");
    b.arg(std::to_string(req.max_frames));
  }
  if (req.max_minutes > 0) {
    b.arg("-t");
    b.arg(seconds_text(req.max_minutes));
  }
  // Progress goes to stdout as text lines, which the loop below reads; the frames themselves go to
  // files.
  for (const char* a : {"-progress", "pipe:1", "-nostats"}) b.arg(a);
  b.arg((st.folder / (base + "_%06d.jpg")).string());
  b.in = Stdio::Null;
  b.out = Stdio::Pipe;
  b.err = Stdio::Pipe;

  auto spawned = Child::spawn(b);
  if (!spawned) {
    std::error_code ec;
    fs::remove_all(st.folder, ec);
    return fail(AppError::message(i18n::tr("无法启动 ffmpeg：{e}", {{"e", spawned.error().cause}})));
  }
  Fd out = spawned->take_stdout(), err = spawned->take_stderr();
  auto proc = std::make_shared<CaptureProcess>(std::move(*spawned));
  active.add(proc);

  SharedText err_text;
  {
    // Stderr needs its own thread: with that pipe full, ffmpeg would block while this thread waits
    // for a line on stdout.
    std::thread reader([&] { read_child_stderr(err_text, err.get()); });
    auto last_import = std::chrono::steady_clock::now();
    LineReader lines(out.get());
    while (auto line = lines.next()) {
      if (auto n = parse_frame_line(*line)) on_progress("extract", *n, req.max_frames, 0, masked);
      // Imports are paced by progress lines, at most one every 1.5 seconds. They pass false while
      // ffmpeg may still be writing; the call after its exit passes true.
      if (std::chrono::steady_clock::now() - last_import >= std::chrono::milliseconds(1500)) {
        import_extracted_frames(st, false);
        last_import = std::chrono::steady_clock::now();
      }
    }
    reader.join();
  }
  // Polled rather than waited for under the lock, so a stop is never held up by the wait.
  for (;;) {
    {
      std::lock_guard lock(proc->mu);
      auto r = proc->child.try_wait();
      // An error from try_wait ends the polling just as an exit does, and the exit status is not
      // kept.
      if (!r || *r) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  active.remove(proc);

  import_extracted_frames(st, true);
  ExtractResult res;
  res.videos = 1;
  res.frames = st.handed;
  res.added = st.added;
  res.duplicated = st.duplicated;
  res.failed = st.failed;
  res.dir = st.folder_text;
  if (TRY(clean_up_frames(st))) res.dir.reset();
  // Success is judged by frames handed to the import, not by ffmpeg's exit: a stop or a lost
  // connection after the first frames still returns what was imported.
  if (st.handed == 0) {
    // ffmpeg's messages can repeat the address with its user part, so that is hidden before any of
    // the text reaches the log.
    std::string text = hide_user_info(err_text.get(), url);
    std::string tail = last_lines(text, 4, " | ");
    if (!tail.empty()) {
      // The reason first; ffmpeg's own words go to the log.
      std::fprintf(stderr, "tagloom: ffmpeg could not capture %s: %s\n", masked.c_str(), tail.c_str());
      return fail(AppError::message(i18n::tr("采集失败：{tail}", {{"tail", capture_failure_reason(text)}})));
    }
    return fail(AppError::message(i18n::tr("没抽到任何帧，确认视频流地址能正常播放")));
  }
  return res;
}

}  // namespace tagloom::video
