#include "video/extract.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "dataset_import/image_files.hpp"
#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "video/ffmpeg.hpp"

namespace tagloom::video {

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

void walk(const fs::path& dir, const struct stat& st, std::set<std::pair<dev_t, ino_t>>& seen,
          std::vector<fs::path>& out) {
  if (!seen.insert({st.st_dev, st.st_ino}).second) return;  // reached again through a link
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (auto& n : names) {
    fs::path p = dir / n;
    struct stat es;
    if (::stat(p.c_str(), &es) != 0) continue;
    if (S_ISDIR(es.st_mode))
      walk(p, es, seen, out);
    else if (S_ISREG(es.st_mode) && is_video_file(p))
      out.push_back(std::move(p));
  }
}

void remove_folders(const std::vector<fs::path>& folders) {
  for (auto& f : folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
}

uint64_t saturating_count(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace

std::vector<fs::path> collect_video_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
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
  auto same = [](const fs::path& x, const fs::path& y) {
    return !dataset_import::path_less(x, y) && !dataset_import::path_less(y, x);
  };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

Result<ExtractResult> extract_video_frames(lib::AppHandle& app, const std::shared_ptr<state::Project>& project,
                                           const runtime::Runtime& rt, const std::vector<fs::path>& paths,
                                           double every, uint64_t max_frames) {
  auto videos = collect_video_files(paths);
  if (videos.empty()) return fail(AppError::message(i18n::tr("没有找到视频（支持 mp4、mov、mkv、avi、webm 等）")));
  double fps = frame_rate(every);
  fs::path ffmpeg = TRY(locate_ffmpeg(rt, [](std::string_view) {}, ffmpeg_download_progress(app)));

  uint64_t total = 0;
  for (auto& v : videos) {
    auto r = run_captured(ProcessBuilder(ffmpeg.string(), {"-hide_banner", "-i", v.string()}));
    if (!r) continue;
    auto d = parse_duration(sanitize_utf8(r->err));
    if (!d) continue;
    uint64_t est = saturating_count(std::ceil(*d * fps));
    if (max_frames > 0) est = std::min(est, max_frames);
    total = total > std::numeric_limits<uint64_t>::max() - est ? std::numeric_limits<uint64_t>::max() : total + est;
  }

  const fs::path images_dir = project->folder / "images";
  const std::string stamp = local_time_stamp();
  std::vector<fs::path> folders;
  std::vector<std::string> rel_folders;
  uint64_t done = 0;
  for (size_t k = 0; k < videos.size(); ++k) {
    const fs::path& video = videos[k];
    std::string name = sanitize_utf8(video.filename().native());
    std::string detail =
        i18n::tr("{name}（{k}/{n}）", {{"name", name}, {"k", std::to_string(k + 1)}, {"n", std::to_string(videos.size())}});
    emit_video_progress(app, "extract", done, total, 0, detail);

    std::string label = label_text(sanitize_utf8(video.stem().native()), "video");
    auto made = create_exclusive_folder(images_dir, "video_" + label + "_" + stamp);
    if (!made) {
      remove_folders(folders);
      return fail(made.error());
    }
    fs::path folder = images_dir / *made;
    folders.push_back(folder);
    rel_folders.push_back("images/" + *made);

    ProcessBuilder b(ffmpeg.string(), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(),
                                       "-vf", "fps=" + number_text(fps), "-q:v", "2"});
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
    SharedText err_text;
    std::thread reader([&] { read_child_stderr(err_text, err.get()); });
    LineReader lines(out.get());
    // Lines that do not decode are passed over rather than ending the reading: ffmpeg would
    // block on a full pipe that nobody empties.
    while (auto line = lines.next())
      if (auto n = parse_frame_line(*line)) emit_video_progress(app, "extract", done + *n, total, 0, detail);
    reader.join();
    auto st = child->wait();
    if (!st) {
      remove_folders(folders);
      return fail(st.error());
    }
    if (!st->success()) {
      remove_folders(folders);
      return fail(AppError::message(i18n::tr("抽帧失败（{name}）：{tail}",
                                             {{"name", name}, {"tail", last_lines(err_text.get(), 4, "\n")}})));
    }
    done += list_frame_files(folder).size();
  }

  std::vector<fs::path> frames;
  for (auto& f : folders) {
    auto files = list_frame_files(f);
    frames.insert(frames.end(), files.begin(), files.end());
  }
  if (frames.empty()) {
    remove_folders(folders);
    return fail(AppError::message(i18n::tr("没有抽到任何帧，请确认视频能正常播放")));
  }
  std::string import_detail = i18n::tr("正在导入抽出的帧");
  auto imported = images::add_image_files(*project, frames, false, std::nullopt, [&](uint64_t d, uint64_t t) {
    emit_video_progress(app, "import", d, t, 0, import_detail);
  });
  if (!imported) {
    remove_folders(folders);
    return fail(imported.error());
  }
  ExtractResult res;
  res.videos = videos.size();
  res.frames = frames.size();
  res.added = imported->result.added;
  res.duplicated = imported->result.duplicated;
  res.failed = imported->result.failed;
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
