/*
 * Finds an image's stored data by id and makes its thumbnail on demand. The lookups hold the
 * project's lock just for their query and return copies; ensure_thumbnail works from the path and
 * hash they give and takes no lock itself, so reading and decoding a file need not block the
 * database. The first request for a hash writes the thumbnail, and later ones find it in place.
 */
#include "images/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "i18n/translate.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "support/fs_util.hpp"

namespace tagloom::images {

Result<std::pair<std::string, std::string>> lookup_image_path(state::Project& project, int64_t id) {
  auto l = project.lock();
  auto st = TRY(l.db.prepare("SELECT path, hash FROM images WHERE id = ?1"));
  TRY(st.bind(1, id));
  if (!TRY(st.step()))
    return fail(AppError::message(i18n::fill(i18n::translate("图片不存在：{id}"), {{"id", std::to_string(id)}})));
  return std::pair{st.col<std::string>(0), st.col<std::string>(1)};
}

Result<ImageRecord> lookup_image(state::Project& project, int64_t id) {
  auto l = project.lock();
  auto st = TRY(l.db.prepare("SELECT path, hash, width, height FROM images WHERE id = ?1"));
  TRY(st.bind(1, id));
  if (!TRY(st.step()))
    return fail(AppError::message(i18n::fill(i18n::translate("图片不存在：{id}"), {{"id", std::to_string(id)}})));
  // The database column is a signed 64-bit value; clamping keeps a bad one from wrapping, as a
  // plain cast would turn -1 into 4294967295.
  auto side = [](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
  return ImageRecord{st.col<std::string>(0), st.col<std::string>(1), side(st.col<int64_t>(2)), side(st.col<int64_t>(3))};
}

fs::path resolve_stored_path(const fs::path& project_dir, const std::string& stored) {
  fs::path p(stored);
  return p.is_absolute() ? p : project_dir / p;
}

Result<fs::path> ensure_thumbnail(const fs::path& project_dir, const std::string& stored, const std::string& hash) {
  // The hash names a file in the cache: a database from elsewhere must not steer it out of there.
  if (!is_content_hash(hash)) return fail(AppError::image("invalid content hash: " + hash));
  fs::path thumb = build_thumb_path(project_dir, hash);
  struct stat st;
  // Existence is enough: the name comes from the content hash, so the file's contents are not
  // checked.
  if (::stat(thumb.c_str(), &st) == 0) return thumb;
  fs::path file = resolve_stored_path(project_dir, stored);
  std::string bytes = TRY(read_file(file));
  auto d = TRY(decode_image(bytes, file, thumbnail_decode_options()));
  bytes = {};
  TRY(make_thumbnail(std::move(d.image), d.width, d.height, thumb));
  return thumb;
}

}  // namespace tagloom::images
