#include "images/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "images/encode.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

fs::path build_thumb_path(const fs::path& project_dir, const std::string& hash) {
  return project_dir / ".cache/thumbs" / (hash + ".jpg");
}

std::pair<uint32_t, uint32_t> thumb_size(uint32_t w, uint32_t h) {
  double ratio = std::min(double(kThumbSide) / w, double(kThumbSide) / h);
  auto side = [&](uint32_t v) {
    double r = std::round(v * ratio);  // halves away from zero
    return r < 1 ? 1u : uint32_t(r);
  };
  return {side(w), side(h)};
}

namespace {

// For one axis: each target index reads either a block [lo, hi) averaged plainly, or two
// neighbours blended linearly (enlarging).
struct Axis {
  std::vector<uint32_t> lo, hi;
  std::vector<float> frac;  // enlarging only: weight of hi
  bool enlarge = false;
};

Axis make_axis(uint32_t src, uint32_t dst) {
  Axis a;
  a.lo.resize(dst);
  a.hi.resize(dst);
  a.enlarge = dst > src;
  if (a.enlarge) {
    a.frac.resize(dst);
    for (uint32_t i = 0; i < dst; ++i) {
      double c = (i + 0.5) * double(src) / dst - 0.5;
      c = std::clamp(c, 0.0, double(src - 1));
      uint32_t l = uint32_t(std::floor(c));
      a.lo[i] = l;
      a.hi[i] = std::min(l + 1, src - 1);
      a.frac[i] = float(c - l);
    }
  } else {
    for (uint32_t i = 0; i < dst; ++i) {
      uint32_t l = uint32_t(uint64_t(i) * src / dst), h = uint32_t(uint64_t(i + 1) * src / dst);
      a.lo[i] = l;
      a.hi[i] = std::max(h, l + 1);
    }
  }
  return a;
}

}  // namespace

DecodedImage resize_rgb8(const DecodedImage& in, uint32_t tw, uint32_t th) {
  const uint32_t sw = in.width, sh = in.height;
  Axis ax = make_axis(sw, tw), ay = make_axis(sh, th);
  const size_t row = size_t(tw) * 3;
  // The horizontal pass of one source row, into floats. Only the rows in use are kept: the whole
  // narrowed picture would be a large buffer written once and read once.
  auto horizontal = [&](uint32_t y, float* m) {
    const uint8_t* s = in.data.data() + size_t(y) * sw * 3;
    if (ax.enlarge) {
      for (uint32_t x = 0; x < tw; ++x) {
        const float f = ax.frac[x];
        const uint8_t *a = s + 3 * ax.lo[x], *b = s + 3 * ax.hi[x];
        for (int c = 0; c < 3; ++c) m[3 * x + c] = a[c] * (1 - f) + b[c] * f;
      }
      return;
    }
    for (uint32_t x = 0; x < tw; ++x) {
      const uint8_t *p = s + 3 * ax.lo[x], *end = s + 3 * ax.hi[x];
      uint32_t r = 0, g = 0, bl = 0;
      for (; p < end; p += 3) {
        r += p[0];
        g += p[1];
        bl += p[2];
      }
      const float n = float(ax.hi[x] - ax.lo[x]);
      m[3 * x] = float(r) / n;
      m[3 * x + 1] = float(g) / n;
      m[3 * x + 2] = float(bl) / n;
    }
  };
  DecodedImage out;
  out.width = tw;
  out.height = th;
  out.type = PixelType::Rgb8;
  out.data.resize(size_t(tw) * th * 3);
  std::vector<float> acc(row), m(row);
  // Enlarging reads rows lo and hi for each target row; consecutive target rows share them.
  std::vector<float> cached[2] = {std::vector<float>(row), std::vector<float>(row)};
  int64_t cached_y[2] = {-1, -1};
  auto source_row = [&](uint32_t y) -> const float* {
    for (int k = 0; k < 2; ++k)
      if (cached_y[k] == y) return cached[k].data();
    int k = cached_y[0] < cached_y[1] ? 0 : 1;  // the rows only move down: drop the upper one
    horizontal(y, cached[k].data());
    cached_y[k] = y;
    return cached[k].data();
  };
  for (uint32_t y = 0; y < th; ++y) {
    if (ay.enlarge) {
      const float f = ay.frac[y];
      const float* a = source_row(ay.lo[y]);
      const float* b = source_row(ay.hi[y]);
      for (size_t i = 0; i < row; ++i) acc[i] = a[i] * (1 - f) + b[i] * f;
    } else {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (uint32_t r = ay.lo[y]; r < ay.hi[y]; ++r) {
        horizontal(r, m.data());
        for (size_t i = 0; i < row; ++i) acc[i] += m[i];
      }
      const float n = float(ay.hi[y] - ay.lo[y]);
      for (size_t i = 0; i < row; ++i) acc[i] /= n;
    }
    uint8_t* o = out.data.data() + size_t(y) * row;
    // Every value is a non-negative mean or blend, so adding a half and cutting off rounds halves
    // up exactly as lround would; in double the sum is exact.
    for (size_t i = 0; i < row; ++i) o[i] = uint8_t(std::min(int32_t(double(acc[i]) + 0.5), int32_t(255)));
  }
  return out;
}

namespace {
std::atomic<uint64_t> g_thumb_counter{0};

Status write_all(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return fail(AppError::io_errno(errno));
  return {};
}
}  // namespace

Status make_thumbnail(DecodedImage img, uint32_t full_w, uint32_t full_h, const fs::path& thumb) {
  auto [tw, th] = thumb_size(full_w, full_h);
  DecodedImage rgb = to_rgb8(std::move(img));
  DecodedImage small = resize_rgb8(rgb, tw, th);
  rgb = {};
  std::string jpeg = TRY(encode_jpeg(small, kThumbQuality));
  return write_thumbnail(jpeg, thumb);
}

Status copy_thumbnail(const fs::path& from, const fs::path& thumb) {
  std::string jpeg = TRY(read_file(from));
  return write_thumbnail(jpeg, thumb);
}

Status write_thumbnail(std::string_view jpeg, const fs::path& thumb) {
  uint64_t n = g_thumb_counter.fetch_add(1);
  fs::path tmp = thumb;
  tmp.replace_extension("." + std::to_string(n) + ".tmp");
  auto w = write_all(tmp, jpeg);
  if (!w) {
    // The cache folder may have been removed by hand while the project is open: make it again once.
    std::error_code ec;
    if (!fs::exists(thumb.parent_path(), ec) && fs::create_directories(thumb.parent_path(), ec))
      w = write_all(tmp, jpeg);
  }
  if (!w) {
    ::unlink(tmp.c_str());
    return w;
  }
  if (::rename(tmp.c_str(), thumb.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    struct stat st;
    if (::stat(thumb.c_str(), &st) == 0) return {};  // made meanwhile by another caller
    return fail(AppError::io_errno(err));
  }
  return {};
}

}  // namespace tagloom::images
