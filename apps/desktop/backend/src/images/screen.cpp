#include "images/screen.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <map>

#include "images/catalog.hpp"
#include "images/delete.hpp"
#include "images/encode.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

fs::path build_screen_path(const fs::path& project_dir, const std::string& hash) {
  return project_dir / ".cache/screen" / (hash + ".jpg");
}

std::pair<uint32_t, uint32_t> screen_size(uint32_t w, uint32_t h) {
  if (!wants_screen_rendition(w, h)) return {w, h};
  double ratio = std::min(double(kScreenSide) / w, double(kScreenSide) / h);
  auto side = [&](uint32_t v) {
    double r = std::round(v * ratio);
    return r < 1 ? 1u : uint32_t(r);
  };
  return {side(w), side(h)};
}

Status make_screen_rendition(std::string_view bytes, const fs::path& source, const fs::path& out) {
  // The box filter after a DCT scale needs no more than the target's own size to look right.
  DecodeOptions opt{kScreenSide};
  opt.oversample = 1;
  auto d = TRY(decode_image(bytes, source, opt));
  auto [tw, th] = screen_size(d.width, d.height);
  DecodedImage rgb = to_rgb8(std::move(d.image));
  DecodedImage small = rgb.width == tw && rgb.height == th ? std::move(rgb) : resize_rgb8(rgb, tw, th);
  rgb = {};
  std::string jpeg = TRY(encode_jpeg(small, kScreenQuality));
  return write_thumbnail(jpeg, out);
}

namespace {
// Renditions being made now, by path, and by whom: the editor and its look-ahead often ask for one
// together. Requests share a request's decode; none waits for the look-ahead's.
struct Making {
  int requests = 0, ahead = 0;
};
std::mutex g_making_mu;
std::condition_variable g_making_cv;
std::map<fs::path, Making> g_making;

// Its own copy of the path: `out` is moved into the result before this runs.
struct Done {
  fs::path p;
  int Making::*who;
  ~Done() {
    {
      std::lock_guard l(g_making_mu);
      auto it = g_making.find(p);
      if (--(it->second.*who) == 0 && it->second.requests == 0 && it->second.ahead == 0) g_making.erase(it);
    }
    g_making_cv.notify_all();
  }
};

bool on_disk(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Status make_from_source(const fs::path& project_dir, const std::string& stored, const fs::path& out) {
  fs::path file = resolve_stored_path(project_dir, stored);
  std::string bytes = TRY(read_file(file));
  return make_screen_rendition(bytes, file, out);
}
}  // namespace

Result<fs::path> ensure_screen_rendition(const fs::path& project_dir, const std::string& stored,
                                         const std::string& hash) {
  // The hash names a file in the cache: a database from elsewhere must not steer it out of there.
  if (!is_content_hash(hash)) return fail(AppError::image("invalid content hash: " + hash));
  fs::path out = build_screen_path(project_dir, hash);
  if (on_disk(out)) return out;
  {
    std::unique_lock l(g_making_mu);
    g_making_cv.wait(l, [&] {
      auto it = g_making.find(out);
      return it == g_making.end() || it->second.requests == 0;
    });
    if (on_disk(out)) return out;
    ++g_making[out].requests;
  }
  Done done{out, &Making::requests};
  TRY(make_from_source(project_dir, stored, out));
  return out;
}

Result<bool> make_screen_rendition_ahead(const fs::path& project_dir, const std::string& stored,
                                         const std::string& hash) {
  if (!is_content_hash(hash)) return fail(AppError::image("invalid content hash: " + hash));
  fs::path out = build_screen_path(project_dir, hash);
  {
    std::lock_guard l(g_making_mu);
    if (g_making.contains(out) || on_disk(out)) return false;
    ++g_making[out].ahead;
  }
  Done done{out, &Making::ahead};
  TRY(make_from_source(project_dir, stored, out));
  return true;
}

void remove_cached_renditions(const fs::path& project_dir, const std::string& hash) {
  if (!is_content_hash(hash)) return;
  (void)delete_owned_file(build_thumb_path(project_dir, hash));
  (void)delete_owned_file(build_screen_path(project_dir, hash));
}

}  // namespace tagloom::images
