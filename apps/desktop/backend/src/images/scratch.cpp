#include "images/scratch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "support/folder_lock.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".lock";

// An exclusive flock on the file, or -1 when another open file holds one (errno EWOULDBLOCK) or
// it cannot be opened. The kernel drops it with its holder, however that ends.
int lock_file(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<ScratchFolder> ScratchFolder::make(const fs::path& root, const std::string& name) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(AppError::io_code(ec));
  FolderLock guard(root);
  ScratchFolder s;
  const fs::path dir = root / name;
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(AppError::io_errno(errno));
  s.dir_ = dir;
  s.lock_fd_ = lock_file(dir / kLockName, O_CREAT | O_EXCL);
  if (s.lock_fd_ < 0) return fail(AppError::io_errno(errno));
  return s;
}

ScratchFolder::ScratchFolder(ScratchFolder&& o) noexcept
    : dir_(std::exchange(o.dir_, {})), lock_fd_(std::exchange(o.lock_fd_, -1)) {}

ScratchFolder::~ScratchFolder() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void remove_stale_scratch(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  for (auto& dir : folders) {
    int fd;
    {
      // A folder without a lock file was left half made.
      FolderLock guard(root);
      fd = lock_file(dir / kLockName, 0);
      if (fd < 0 && errno != ENOENT) continue;
    }
    fs::remove_all(dir, ec);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tagloom::images
