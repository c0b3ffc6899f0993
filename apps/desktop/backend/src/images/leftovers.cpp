#include "images/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "images/delete.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

namespace {

// ".<name>.tmp<digits>", as write_file_atomic names its temporary.
bool is_atomic_write_temporary(std::string_view n) {
  if (n.size() < 6 || n[0] != '.') return false;
  auto at = n.rfind(".tmp");
  if (at == std::string_view::npos || at < 2 || at + 4 == n.size()) return false;
  for (size_t i = at + 4; i < n.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
  return true;
}

// "<hash>.<n>.tmp", as write_thumbnail names its temporary.
bool is_rendition_temporary(std::string_view n) { return n.size() > 4 && n.substr(n.size() - 4) == ".tmp"; }

// Removes the regular file `p` (never a link of that name, not ours to follow or remove) when
// `alone` or when it is older than kStaleTemporaryAge.
bool remove_if_stale(const fs::path& p, bool alone) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (!alone && std::chrono::system_clock::now() - written < kStaleTemporaryAge) return false;
  return ::unlink(p.c_str()) == 0;
}

size_t remove_temporaries_in(const fs::path& dir, bool (*is_temporary)(std::string_view), bool alone) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (is_temporary(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  size_t removed = 0;
  for (auto& n : names)
    if (remove_if_stale(dir / n, alone)) ++removed;
  return removed;
}

}  // namespace

bool hold_project_open(state::Project& project) {
  if (project.open_mark_fd >= 0) return false;
  const fs::path mark = project.folder / kOpenMarkFile;
  int fd = ::open(mark.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The kernel drops the lock with the holder, however it ends.
  bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Waits only while another opening is between these two steps.
  ::flock(fd, LOCK_SH);
  project.open_mark_fd = fd;
  return alone;
}

size_t remove_stale_temporaries(const fs::path& folder, bool alone) {
  size_t n = 0;
  n += remove_temporaries_in(folder / ".cache/thumbs", is_rendition_temporary, alone);
  n += remove_temporaries_in(folder / ".cache/screen", is_rendition_temporary, alone);
  n += remove_temporaries_in(folder, is_atomic_write_temporary, alone);
  n += remove_temporaries_in(folder / ".cache", is_atomic_write_temporary, alone);
  // A training run's folder gets its configuration and error text written the same way.
  std::error_code ec;
  for (auto& run : fs::directory_iterator(folder / "runs", ec))
    if (run.is_directory(ec) && !run.is_symlink(ec)) n += remove_temporaries_in(run.path(), is_atomic_write_temporary, alone);
  return n;
}

size_t remove_stale_job_files(const fs::path& folder, bool alone) {
  size_t n = remove_if_stale(folder / ".cache/live.json", alone) ? 1 : 0;
  std::error_code ec;
  for (auto& test : fs::directory_iterator(folder / ".cache/fptest", ec))
    if (test.is_directory(ec) && !test.is_symlink(ec) && remove_if_stale(test.path() / "config.json", alone)) ++n;
  return n;
}

void recover_deletions_and_temporaries(state::Project& project, bool alone) {
  (void)finish_journaled_removals(project);
  remove_stale_temporaries(project.folder, alone);
  remove_stale_job_files(project.folder, alone);
}

}  // namespace tagloom::images
