/*
 * Turns video files into project images in three passes: probe each video for its rate and length,
 * run ffmpeg once per video into a folder of its own, then import all the folders with one
 * add_image_files call. While ffmpeg writes, FramePrescan's threads hash frames and make
 * thumbnails, filling the KnownContents that the import receives. Nothing is imported before the
 * last video is done, so a stop or a fatal error only has to remove the folders made so far.
 */
#include "video/extract.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "dataset_import/image_files.hpp"
#include "i18n/translate.hpp"
#include "images/decode.hpp"
#include "images/import.hpp"
#include "images/thumbnail.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "video/ffmpeg.hpp"
#include "video/probe.hpp"
#include "video/unfinished.hpp"

namespace tagloom::video {

// Judges the last path component alone, without touching the disk, so a folder's name may contain
// dots. Checking what kind of file it is falls to the callers.
bool is_video_file(const fs::path& path) {
  const std::string& s = path.native();
  auto slash = s.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
  auto ext = dataset_import::name_extension(name);
  if (!ext || !is_valid_utf8(*ext)) return false;
  static const std::set<std::string, std::less<>> kExt = {"mp4", "mov", "mkv", "avi", "webm",
                                                           "flv", "wmv", "m4v", "ts"};
  return kExt.contains(ascii_lower(*ext));
}

namespace {

// `st` is the caller's stat of `dir`. stat follows links, so device and inode identify the real
// directory and a loop of links ends here. A directory that cannot be opened adds nothing.
void walk(const fs::path& dir, const struct stat& st, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<fs::path>& out) {
  if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // reached again through a link
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are read and the handle closed before going deeper, so the recursion holds no open
  // directory per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (auto& n : names) {
    fs::path p = dir / n;
    struct stat es;
    // A dangling link, or a file deleted since the listing, is passed over.
    if (::stat(p.c_str(), &es) != 0) continue;
    if (S_ISDIR(es.st_mode))
      walk(p, es, seen, out);
    else if (S_ISREG(es.st_mode) && is_video_file(p))
      out.push_back(std::move(p));
  }
}

// Errors are ignored so that one folder that cannot be removed does not keep the others from being
// tried.
void remove_folders(const std::vector<fs::path>& folders) {
  for (auto& f : folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
}

uint64_t saturating_count(double x) {
  // Written as a negation so that NaN gives 0 too, along with zero and negatives.
  if (!(x > 0)) return 0;
  // As a double this literal is 2^64, the first value the cast below could not hold; infinity ends
  // up here as well.
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// Hashes frames and makes their thumbnails while ffmpeg is still writing the next ones, on the
// cores its decoding leaves idle; the import then finds them done. ffmpeg writes each numbered
// file whole before it opens the next, so a frame is complete once its successor exists. The
// import hashes every file again, so a frame read too early costs a decode there, never a wrong row.
class FramePrescan {
 public:
  // `known` is shared by the prescans of all videos and must outlive each of them. mu_ guards it
  // only among this object's workers, so finish() has to come before the next prescan or the
  // import uses it.
  FramePrescan(fs::path project_dir, fs::path folder, std::string label, images::KnownContents& known, int threads)
      : project_dir_(std::move(project_dir)), folder_(std::move(folder)), label_(std::move(label)), known_(known) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~FramePrescan() { finish(); }
  FramePrescan(const FramePrescan&) = delete;
  FramePrescan& operator=(const FramePrescan&) = delete;

  // ffmpeg has ended: frames not reached yet are left to the import.
  void finish() {
    {
      // Set under the mutex so that a worker about to sleep cannot miss the wake-up.
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    // The joinable test lets the destructor call finish() again after an explicit call.
    for (auto& w : workers_)
      if (w.joinable()) w.join();
  }

 private:
  // Must give the same names as ffmpeg's "_%06d.jpg" pattern: frame 7 is label_000007.jpg, and
  // numbers above six digits simply grow longer in both.
  fs::path frame(uint64_t n) const { return folder_ / fmt::format("{}_{:06}.jpg", label_, n); }

  void run() {
    for (;;) {
      // Each worker claims the next number, so no frame is scanned twice.
      const uint64_t n = next_.fetch_add(1);
      const fs::path path = frame(n), successor = frame(n + 1);
      // ended_ is looked at only while the successor is missing. With five files written, frames 1
      // to 4 are still scanned after the end, and the worker holding frame 5 returns, leaving it
      // to the import. Nothing signals a new file, hence the 4 ms polling.
      for (struct stat st; ::stat(successor.c_str(), &st) != 0;) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(4), [this] { return ended_; })) return;
      }
      scan(path);
    }
  }

  void scan(const fs::path& path) {
    // An exception leaving a thread's function would end the whole program. Every failure here
    // just leaves the frame without an entry in known_.
    try {
      auto bytes = read_file(path);
      if (!bytes) return;
      std::string hash = content_hash(*bytes);
      auto d = images::decode_image(*bytes, path, images::thumbnail_decode_options());
      if (!d) return;
      fs::path thumb = images::build_thumb_path(project_dir_, hash);
      struct stat st;
      // The thumbnail comes before the entry, so an entry in known_ means its thumbnail was there.
      // The path depends on the content hash, so one that already exists is kept.
      if (::stat(thumb.c_str(), &st) != 0 && !images::make_thumbnail(std::move(d->image), d->width, d->height, thumb))
        return;
      // Taken only for the insertion, so the workers decode in parallel.
      std::lock_guard lock(mu_);
      known_.sizes.emplace(std::move(hash), std::make_pair(d->width, d->height));
    } catch (const std::exception&) {
      // Out of memory or the like: the import decodes this frame itself.
    }
  }

  const fs::path project_dir_, folder_;
  const std::string label_;
  images::KnownContents& known_;
  // ffmpeg numbers an image sequence from 1.
  std::atomic<uint64_t> next_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::vector<fs::path> collect_video_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  // Shared by all the given paths, so a folder given twice, or along with its parent, is read
  // once.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      walk(p, st, seen, out);
    else if (is_video_file(p))
      out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), dataset_import::path_less);
  // Equality is derived from path_less so that it agrees with the sort: std::unique drops only
  // neighbours. This catches a file given directly and found again in a folder.
  auto same = [](const fs::path& x, const fs::path& y) {
    return !dataset_import::path_less(x, y) && !dataset_import::path_less(y, x);
  };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

std::string unreadable_video_reason(std::string_view ffmpeg_text) {
  std::string low = ascii_lower(ffmpeg_text);
  auto has = [&](std::string_view t) { return low.find(t) != std::string::npos; };
  if (has("permission denied")) return i18n::tr("没有读取这个文件的权限");
  if (has("does not contain any stream") || has("matches no streams") || has("no video stream"))
    return i18n::tr("这个文件里没有视频画面");
  return i18n::tr("这个文件不是能读取的视频（可能损坏或不完整）");
}

// An asked-for rate of 100 on a 25 fps video gives 25. When video_fps is 0, NaN or infinite, the
// same request gives 60.
double bounded_frame_rate(double every, double video_fps) {
  double fps = frame_rate(every);
  double ceiling = video_fps > 0 && std::isfinite(video_fps) ? video_fps : kUnknownRateCeiling;
  return std::min(fps, ceiling);
}

// max_frames applies to each video rather than the whole run, and 0 sets no limit.
Result<ExtractResult> extract_video_frames(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                           const runtime::Runtime& rt, Extractor& extractor,
                                           const std::vector<fs::path>& paths, double every, uint64_t max_frames) {
  ActiveExtraction active(extractor);
  auto videos = collect_video_files(paths);
  if (videos.empty()) return fail(AppError::message(i18n::tr("没有找到视频（支持 mp4、mov、mkv、avi、webm 等）")));
  fs::path ffmpeg = TRY(locate_ffmpeg(rt, [](std::string_view) {}, ffmpeg_download_progress(app)));

  // Each video's own frame rate bounds the interval: a tiny one would otherwise have ffmpeg repeat
  // every frame to fill the rate asked for.
  std::vector<double> rates(videos.size());
  uint64_t total = 0;
  for (size_t k = 0; k < videos.size(); ++k) {
    // Without an output file ffmpeg prints the stream details to stderr and exits with an error,
    // so the exit status says nothing here. If it cannot be run, the empty text leaves rate and
    // length unknown.
    auto r = run_captured(ProcessBuilder(ffmpeg.string(), {"-hide_banner", "-i", videos[k].string()}));
    std::string text = r ? sanitize_utf8(r->err) : std::string();
    rates[k] = bounded_frame_rate(every, parse_stream_info(text).fps);
    auto d = parse_duration(text);
    // A video of unknown length adds nothing to the total, which is therefore only an estimate for
    // the progress display.
    if (!d) continue;
    // 10.2 seconds at 2 frames per second give 20.4, rounded up to 21; a max_frames of 15 lowers
    // that to 15.
    uint64_t est = saturating_count(std::ceil(*d * rates[k]));
    if (max_frames > 0) est = std::min(est, max_frames);
    // Stops at the largest value instead of wrapping round to a small total.
    total = total > std::numeric_limits<uint64_t>::max() - est ? std::numeric_limits<uint64_t>::max() : total + est;
  }

  const fs::path images_dir = project->folder / "images";
  const std::string stamp = local_time_stamp();
  std::vector<fs::path> folders;
  std::vector<std::string> rel_folders;
  std::vector<UnfinishedFrames> notes;
  std::vector<std::string> failed_videos;
  images::KnownContents known{project->folder, {}};
  auto stopped = [&] {
    remove_folders(folders);
    return fail(AppError::message(i18n::tr("抽帧已停止，没有导入任何帧")));
  };
  // Frames of the finished videos. After 40 of them, a progress line saying 5 for the next video
  // is shown as 45.
  uint64_t done = 0;
  for (size_t k = 0; k < videos.size(); ++k) {
    if (active.stopped()) return stopped();
    const fs::path& video = videos[k];
    std::string name = sanitize_utf8(video.filename().native());
    std::string detail =
        i18n::tr("{name}（{k}/{n}）", {{"name", name}, {"k", std::to_string(k + 1)}, {"n", std::to_string(videos.size())}});
    emit_video_progress(app, "extract", done, total, 0, detail);

    std::string label = label_text(sanitize_utf8(video.stem().native()), "video");
    // The stamp is the same for the whole run, so two videos with equal names ask for the same
    // folder. From here on the name that came back is used, not the one asked for.
    auto made = create_exclusive_folder(images_dir, "video_" + label + "_" + stamp);
    if (!made) {
      remove_folders(folders);
      return fail(made.error());
    }
    fs::path folder = images_dir / *made;
    // Listed before the note is made, so that a failing note removes this folder too.
    folders.push_back(folder);
    auto note = UnfinishedFrames::begin(*project, "images/" + *made);
    if (!note) {
      remove_folders(folders);
      return fail(note.error());
    }
    // Kept outside the loop so that the note lives until the import and clean-up are over.
    notes.push_back(std::move(*note));

    ProcessBuilder b(ffmpeg.string(), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(),
                                       "-vf", "fps=" + number_text(rates[k]), "-q:v", "2"});
    if (max_frames > 0) {
      b.arg("-frames:v");
      b.arg(std::to_string(max_frames));
    }
    for (const char* a : {"-progress", "pipe:1", "-nostats"}) b.arg(a);
    b.arg((folder / (label + "_%06d.jpg")).string());
    b.in = Stdio::Null;
    b.out = Stdio::Pipe;
    b.err = Stdio::Pipe;
    auto child = Child::spawn(b);
    if (!child) {
      remove_folders(folders);
      return fail(AppError::message(i18n::tr("无法启动 ffmpeg：{e}", {{"e", child.error().cause}})));
    }
    Fd out = child->take_stdout(), err = child->take_stderr();
    auto proc = std::make_shared<CaptureProcess>(std::move(*child));
    active.add(proc);
    SharedText err_text;
    // Empties stderr alongside the stdout loop below; ffmpeg would block on whichever pipe filled
    // up.
    std::thread reader([&] { read_child_stderr(err_text, err.get()); });
    FramePrescan prescan(project->folder, folder, label, known, 2);
    LineReader lines(out.get());
    // Lines that do not decode are passed over rather than ending the reading: ffmpeg would
    // block on a full pipe that nobody empties.
    while (auto line = lines.next())
      if (auto n = parse_frame_line(*line)) emit_video_progress(app, "extract", done + *n, total, 0, detail);
    reader.join();
    // The workers must be done before a failure or stop removes the folder they read from, and
    // before known is used by anyone else.
    prescan.finish();
    std::optional<ExitStatus> st;
    // Polled rather than waited for under the lock, so a stop is never held up by the wait.
    for (;;) {
      {
        std::lock_guard lock(proc->mu);
        auto r = proc->child.try_wait();
        if (!r) {
          active.remove(proc);
          remove_folders(folders);
          return fail(r.error());
        }
        // Still empty while ffmpeg runs.
        st = *r;
      }
      if (st) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    active.remove(proc);
    // Asked before the exit status: a stopped ffmpeg was killed and would otherwise be listed as
    // an unreadable video.
    if (active.stopped()) return stopped();
    if (!st->success()) {
      // One unreadable video does not cost the others their frames; ffmpeg's own words go to the log.
      std::string tail = last_lines(err_text.get(), 4, " | ");
      std::fprintf(stderr, "tagloom: ffmpeg could not extract %s (%s): %s\n", name.c_str(), st->text().c_str(),
                   tail.c_str());
      failed_videos.push_back(i18n::tr("抽帧失败（{name}）：{tail}",
                                       {{"name", name}, {"tail", unreadable_video_reason(err_text.get())}}));
      std::error_code ec;
      fs::remove_all(folder, ec);
      // This video's folder and note are the last ones added, and its rel_folders entry does not
      // exist yet. If the second of three videos fails, folders and rel_folders both hold the
      // first and third, so an index still names the same video in each.
      folders.pop_back();
      notes.pop_back();
      continue;
    }
    rel_folders.push_back("images/" + *made);
    // Counts the files on disk rather than trusting the last progress line.
    done += list_frame_files(folder).size();
  }

  std::vector<fs::path> frames;
  for (auto& f : folders) {
    auto files = list_frame_files(f);
    frames.insert(frames.end(), files.begin(), files.end());
  }
  // Also reached when ffmpeg succeeded but wrote nothing. Reasons collected from failed videos,
  // one per line, take precedence over the general message.
  if (frames.empty()) {
    remove_folders(folders);
    if (!failed_videos.empty()) {
      std::string all;
      for (auto& t : failed_videos) all += (all.empty() ? "" : "\n") + t;
      return fail(AppError::message(all));
    }
    return fail(AppError::message(i18n::tr("没有抽到任何帧，请确认视频能正常播放")));
  }
  std::string import_detail = i18n::tr("正在导入抽出的帧");
  auto imported = images::add_image_files(
      *project, frames, false, std::nullopt,
      [&](uint64_t d, uint64_t t) { emit_video_progress(app, "import", d, t, 0, import_detail); }, &known);
  if (!imported) {
    remove_folders(folders);
    return fail(imported.error());
  }
  ExtractResult res;
  // Counts failed videos too, and `frames` counts files before duplicates are sorted out.
  res.videos = videos.size();
  res.frames = frames.size();
  res.added = imported->result.added;
  res.duplicated = imported->result.duplicated;
  res.failed = std::move(failed_videos);
  res.failed.insert(res.failed.end(), imported->result.failed.begin(), imported->result.failed.end());
  // Comes after the import, since the frame files had to stay in place until it was done.
  for (size_t i = 0; i < folders.size(); ++i) {
    FrameImportState st;
    st.folder = folders[i];
    st.rel_folder = rel_folders[i];
    st.project = project;
    TRY(clean_up_frames(st));
  }
  return res;
}

}  // namespace tagloom::video
