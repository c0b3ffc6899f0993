#include "support/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>

namespace tagloom {

namespace {

// Non-blocking, so a FIFO opens at once instead of waiting for a writer; only a regular file
// (after links) is accepted, so a link to a device cannot be read without end.
Result<int> open_regular_file(const fs::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(AppError::io_errno(errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(AppError::io_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(AppError::io("not a regular file"));
  }
  return fd;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  struct stat st;
  auto opened = open_regular_file(path, st);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  // Read no more than the size fstat gave, plus one byte to see whether the file grew meanwhile.
  const size_t expected = static_cast<size_t>(st.st_size);
  std::string out(expected + 1, '\0');
  size_t len = 0;
  while (len < out.size()) {
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  if (len > expected) return fail(AppError::io("the file grew while it was read"));
  out.resize(len);
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp_name = "." + path.filename().string() + ".tmp" + std::to_string(rd());
  fs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(AppError::io_errno(errno));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what the caller asked for
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(AppError::io_errno(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(AppError::io_errno(err));
  }
  return {};
}

namespace {

// Appends what is left of `in` from its offset to its end.
Status copy_by_hand(int in, int out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(AppError::io_errno(errno));
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(AppError::io_errno(errno));
      done += w;
    }
  }
}

Status copy_contents(int in, int out, uint64_t size) {
  uint64_t copied = 0;
  while (copied < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Refused for these files (another file system, an old kernel, a special file system), or
    // nothing more before the size fstat gave: the offsets moved with what was copied, so the
    // plain copy goes on from there to the real end.
    if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM ||
        errno == ETXTBSY)
      return copy_by_hand(in, out);
    return fail(AppError::io_errno(errno));
  }
  return {};
}

}  // namespace

Result<int> copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode) {
  struct stat st;
  auto opened = open_regular_file(from, st);
  if (!opened) return fail(opened.error());
  int in = *opened;
  int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(AppError::io_errno(err));
  }
  auto copied = copy_contents(in, out, static_cast<uint64_t>(st.st_size));
  ::close(in);
  if (!copied) {
    ::close(out);
    ::unlink(to.c_str());
    return fail(std::move(copied.error()));
  }
  return out;
}

std::string path_text(const fs::path& p) { return p.string(); }

bool path_is_within(const fs::path& root, const fs::path& child) {
  auto r = root.lexically_normal();
  auto c = child.lexically_normal();
  if (!r.empty() && r.filename().empty()) r = r.parent_path();  // trailing separator
  auto ri = r.begin(), ci = c.begin();
  for (; ri != r.end(); ++ri, ++ci) {
    if (ci == c.end() || *ri != *ci) return false;
  }
  for (; ci != c.end(); ++ci)
    if (*ci == "..") return false;
  return true;
}

}  // namespace tagloom
