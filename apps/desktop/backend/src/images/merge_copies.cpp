/*
 * Gives each package merge its own randomly named folder and uses a flock on that folder to tell a
 * running merge from a dead one. Creating and locking a folder happens under the FolderLock of the
 * root, and the sweep takes the same guard for each entry, so it does not meet a folder that
 * exists but is not locked yet.
 */
#include "images/merge_copies.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "support/folder_lock.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

namespace {

// Returns the descriptor that carries the lock, or -1. A flock belongs to the open file
// description, so a second open conflicts even within one process; closing the descriptor releases
// it.
int lock_copy_dir(const fs::path& dir, int how) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, how) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<MergeCopyDir> MergeCopyDir::make(const fs::path& project_folder) {
  const fs::path root = project_folder / kMergeCopiesDir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(AppError::io_code(ec));
  FolderLock guard(root);
  std::string tmpl = (root / "XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno));
  MergeCopyDir out;
  out.path_ = tmpl;
  out.lock_fd_ = lock_copy_dir(out.path_, LOCK_EX | LOCK_NB);
  if (out.lock_fd_ < 0) return fail(AppError::io_errno(errno));
  return out;
}

// Leaves the source with an empty path and -1, so its destructor neither removes the folder nor
// closes the lock.
MergeCopyDir::MergeCopyDir(MergeCopyDir&& o) noexcept
    : path_(std::exchange(o.path_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}

MergeCopyDir::~MergeCopyDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_stale_merge_copies(const fs::path& project_folder) {
  const fs::path root = project_folder / kMergeCopiesDir;
  std::error_code ec;
  // Entries are collected first so that removals do not disturb the iteration; a missing root
  // leaves the list empty.
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    found.push_back(it->path());
  for (const auto& dir : found) {
    FolderLock guard(root);
    std::error_code e;
    if (!fs::is_directory(fs::symlink_status(dir, e))) {
      fs::remove(dir, e);  // nothing but copy folders belongs here
      continue;
    }
    int fd = lock_copy_dir(dir, LOCK_EX | LOCK_NB);
    if (fd < 0) continue;  // a merge that still runs
    fs::remove_all(dir, e);
    ::close(fd);
  }
}

}  // namespace tagloom::images
