#include "video/unfinished.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "dataset_import/image_files.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tagloom::video {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotes = ".cache/frames-running";

// "images/<one plain name>": a note comes from the project folder, which may come from anyone.
bool plain_frame_folder(std::string_view rel) {
  if (!rel.starts_with("images/")) return false;
  std::string_view name = rel.substr(7);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::vector<std::string> entries(int dir_fd) {
  std::vector<std::string> out;
  int fd = ::dup(dir_fd);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// Opens a folder below `at` without following a link at any step.
Fd open_dir(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes the folder's frame files without a row; returns how many went.
Result<size_t> clear_folder(state::Project& project, const std::string& rel) {
  Fd root(::open(project.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd images = root ? open_dir(root.get(), "images") : Fd();
  std::string name = rel.substr(7);
  Fd folder = images ? open_dir(images.get(), name.c_str()) : Fd();
  if (!folder) return size_t{0};  // gone, or not a plain folder: nothing of ours there
  std::set<std::string> kept;
  {
    auto locked = project.lock();
    auto q = TRY(locked.db.prepare("SELECT path FROM images WHERE path LIKE ?1"));
    TRY(q.bind_all(rel + "/%"));
    while (TRY(q.step())) kept.insert(q.col<std::string>(0));
  }
  bool left = false;
  size_t removed = 0;
  for (auto& n : entries(folder.get())) {
    struct stat st;
    auto ext = dataset_import::name_extension(n);
    bool frame = ext && ascii_lower(*ext) == "jpg" &&
                 ::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    // Only frame files are ours to remove; anything else in the folder stays.
    if (!frame || kept.contains(rel + "/" + sanitize_utf8(n)) || ::unlinkat(folder.get(), n.c_str(), 0) != 0)
      left = true;
    else
      ++removed;
  }
  if (!left) ::unlinkat(images.get(), name.c_str(), AT_REMOVEDIR);
  return removed;
}

}  // namespace

Result<UnfinishedFrames> UnfinishedFrames::begin(const state::Project& project, const std::string& rel_folder) {
  fs::path dir = project.folder / kNotes;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io_code(ec));
  std::string base = rel_folder.substr(rel_folder.rfind('/') + 1);
  fs::path tmp = dir / (base + "." + TRY(random_hex(8)) + ".tmp");
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(AppError::io_errno(errno));
  // Locked before it takes its name, so an opening elsewhere never sees it unlocked.
  if (::flock(fd.get(), LOCK_EX) != 0 || !fd.write_all(rel_folder + "\n")) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(e));
  }
  fs::path note = dir / (base + ".run");
  if (::rename(tmp.c_str(), note.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(e));
  }
  UnfinishedFrames u;
  u.note_ = note.string();
  u.lock_ = std::move(fd);
  return u;
}

UnfinishedFrames::~UnfinishedFrames() {
  if (!note_.empty()) ::unlink(note_.c_str());
}

size_t recover_unfinished_frames(state::Project& project) {
  // The project folder itself may be reached through a link; nothing below it is followed.
  Fd root(::open(project.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd cache = root ? open_dir(root.get(), ".cache") : Fd();
  Fd notes = cache ? open_dir(cache.get(), "frames-running") : Fd();
  if (!notes) return 0;
  size_t removed = 0;
  for (auto& n : entries(notes.get())) {
    bool tmp = n.ends_with(".tmp");
    if (!tmp && !n.ends_with(".run")) continue;
    Fd fd(::openat(notes.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held by a run that still lives, here or in another window.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (tmp) {
      ::unlinkat(notes.get(), n.c_str(), 0);
      continue;
    }
    char buf[1024];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    std::string rel(buf, got > 0 ? static_cast<size_t>(got) : 0);
    if (rel.ends_with('\n')) rel.pop_back();
    if (plain_frame_folder(rel)) {
      auto r = clear_folder(project, rel);
      if (!r) continue;  // the database could not say what to keep: try again next time
      removed += *r;
    }
    ::unlinkat(notes.get(), n.c_str(), 0);
  }
  return removed;
}

}  // namespace tagloom::video
