/*
 * Turns kernel random bytes into hex text. The getrandom call comes first; if it fails,
 * /dev/urandom fills the whole buffer again from its start.
 */
#include "support/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tagloom {

namespace {
bool fill_getrandom(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      // A signal arrived before any bytes were delivered, so the same request is repeated.
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

Status fill_urandom(unsigned char* p, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno));
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read of 0 bytes sets no errno, so EIO stands in for it. The code is saved before close,
      // which may overwrite errno.
      int err = got < 0 ? errno : EIO;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return {};
}
}  // namespace

Result<std::string> random_hex(size_t n) {
  std::vector<unsigned char> buf(n, 0);
  if (n > 0 && !fill_getrandom(buf.data(), n)) TRY(fill_urandom(buf.data(), n));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0x3f becomes "3f".
    out[2 * i] = kHex[buf[i] >> 4];
    out[2 * i + 1] = kHex[buf[i] & 15];
  }
  return out;
}

}  // namespace tagloom
