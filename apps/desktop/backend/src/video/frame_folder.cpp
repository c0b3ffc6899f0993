/*
 * Takes the JPEG files ffmpeg writes into a fresh folder and turns them into project images, round
 * by round, then deletes what no image row uses. One FrameImportState goes through the whole run:
 * rounds with final unset while files still appear, one with final set after writing ends, and the
 * clean-up last. The handed count is a position in the sorted file list, so new names must sort
 * after old ones and no file may vanish between rounds.
 */
#include "video/frame_folder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "dataset_import/image_files.hpp"
#include "images/import.hpp"
#include "support/unicode.hpp"

namespace tagloom::video {

json extract_result_json(const ExtractResult& r) {
  return json{{"videos", r.videos},
              {"frames", r.frames},
              {"added", r.added},
              {"duplicated", r.duplicated},
              {"failed", r.failed},
              {"dir", r.dir ? json(*r.dir) : json(nullptr)}};
}

// "my_clip 1.mp4" becomes "my-clip-1.mp4": the underscore is replaced too.
std::string label_text(std::string_view s, std::string_view fallback) {
  if (s.empty()) return std::string(fallback);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "-" per character, however many bytes it takes (a stray byte counts as one).
    size_t len = 1;
    // The lead byte tells how many bytes the character should have, for example 3 from 0xE0 on.
    // The loop stops early at a byte that is no continuation, so a broken sequence does not
    // swallow the next character.
    if (c >= 0xC0) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (len < want && i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    }
    out.push_back('-');
    i += len;
  }
  return out;
}

std::string local_time_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

Result<std::string> create_exclusive_folder(const fs::path& parent, const std::string& name) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(AppError::io_code(ec));
  // mkdir tests and creates in one step, so two runs with the same name cannot end up sharing a
  // folder. An error other than EEXIST must leave the loop, since a further name would not cure
  // it.
  for (int k = 1;; ++k) {
    std::string candidate = k == 1 ? name : name + "_" + std::to_string(k);
    if (::mkdir((parent / candidate).c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return fail(AppError::io_errno(errno));
  }
}

std::vector<fs::path> list_frame_files(const fs::path& folder) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    auto ext = dataset_import::name_extension(n);
    if (ext && ascii_lower(*ext) == "jpg") out.push_back(folder / n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), dataset_import::path_less);
  return out;
}

void import_extracted_frames(FrameImportState& st, bool final) {
  auto files = list_frame_files(st.folder);
  uint64_t n = files.size();
  // With 5 files, 2 of them handed over, a running round takes 4 and imports indexes 2 and 3; the
  // final round then takes the fifth.
  uint64_t take = final ? n : (n == 0 ? 0 : n - 1);
  if (take <= st.handed) return;
  std::vector<fs::path> fresh(files.begin() + static_cast<std::ptrdiff_t>(st.handed),
                              files.begin() + static_cast<std::ptrdiff_t>(take));
  // Advanced before the import, so a round that fails is recorded once and not tried again.
  st.handed = take;
  int64_t before = 0;
  {
    // The highest id before the import separates new rows from images that were already there. The
    // lock ends with this block, before the project is passed to the import.
    auto locked = st.project->lock();
    if (auto v = locked.db.query_value<int64_t>("SELECT COALESCE(MAX(id), 0) FROM images")) before = *v;
  }
  images::ImportProgress progress = st.progress;
  if (!progress) progress = [](uint64_t, uint64_t) {};
  auto r = images::add_image_files(*st.project, fresh, false, st.batch, progress);
  if (!r) {
    st.failed.push_back(format_error(r.error()));
    return;
  }
  st.added += r->result.added;
  st.duplicated += r->result.duplicated;
  st.failed.insert(st.failed.end(), r->result.failed.begin(), r->result.failed.end());
  std::vector<int64_t> ids;
  for (auto& [path, id] : r->ids)
    if (id > before) ids.push_back(id);
  if (ids.empty()) return;
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (st.on_frames) st.on_frames(ids, st.folder_text);
}

Result<bool> clean_up_frames(const FrameImportState& st) {
  std::set<std::string> kept;
  {
    auto locked = st.project->lock();
    // LIKE may match more than this folder, since "_" stands for any character and ASCII case is
    // ignored. The surplus does no harm because kept is searched by whole path.
    auto q = TRY(locked.db.prepare("SELECT path FROM images WHERE path LIKE ?1"));
    TRY(q.bind_all(st.rel_folder + "/%"));
    while (TRY(q.step())) kept.insert(q.col<std::string>(0));
  }
  // Names are gathered before anything is deleted, so the directory does not change while it is
  // being read.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(st.folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  bool left = false;
  for (auto& n : names) {
    // The lookup uses the name as valid UTF-8, while unlink below needs the raw bytes.
    if (kept.contains(st.rel_folder + "/" + sanitize_utf8(n))) {
      left = true;
      continue;
    }
    if (::unlink((st.folder / n).c_str()) != 0) left = true;
  }
  if (left) return false;
  std::error_code ec;
  // remove refuses a folder that is not empty, so a file that arrived meanwhile survives and the
  // result is false. A folder already gone sets no error and counts as removed.
  fs::remove(st.folder, ec);
  return !ec;
}

void emit_stream_frames(lib::AppHandle& app, const std::vector<int64_t>& ids, const std::string& dir) {
  (void)app.emit("stream-frames", json{{"ids", ids}, {"dir", dir}});
}

}  // namespace tagloom::video
