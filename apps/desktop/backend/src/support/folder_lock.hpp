#pragma once
// An exclusive flock on a folder for the object's life: the kernel drops it with its holder,
// however that ends, so a folder whose lock can be taken has no live owner.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace tagloom {

class FolderLock {
 public:
  // Blocks until the lock is had, unless `try_only`; held() says whether it was.
  explicit FolderLock(const std::filesystem::path& dir, bool try_only = false)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | (try_only ? LOCK_NB : 0)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace tagloom
