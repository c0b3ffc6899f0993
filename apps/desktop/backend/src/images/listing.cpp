/*
 * Builds one page of image rows as JSON, along with the count of all rows under the same filter.
 * The count and the page are separate statements, but they run under one hold of the project lock,
 * so no other holder changes the table between them. Stored paths are cut to their last component
 * on the way out.
 */
#include "images/listing.hpp"

namespace tagloom::images {

std::string stored_file_name(const std::string& stored) {
  std::string s = stored;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  auto cut = s.find_last_of("/\\");
  std::string last = cut == std::string::npos ? s : s.substr(cut + 1);
  // Falls back to the whole stored text when nothing usable is left: "/" strips to an empty
  // string, and "C:\" strips to "C:", a bare drive.
  if (last.empty() || last == "." || last == ".." || (last.size() == 2 && last[1] == ':')) return stored;
  return last;
}

Result<json> list_images(state::Project& project, const std::optional<std::string>& status, uint32_t offset,
                         uint32_t limit) {
  std::optional<std::string> filter;
  if (status && !status->empty() && *status != "all") filter = *status;
  auto l = project.lock();
  // One statement per case: with a filter that may be absent in it, neither could use the status
  // index, and the count read every row for its status.
  auto count = TRY(
      l.db.prepare(filter ? "SELECT COUNT(*) FROM images WHERE status = ?1" : "SELECT COUNT(*) FROM images"));
  if (filter) TRY(count.bind(1, filter));
  TRY(count.step());
  int64_t total = count.col<int64_t>(0);
  auto page = TRY(l.db.prepare(filter ? "SELECT id, path, width, height, status, split FROM images\n"
                                        "WHERE status = ?1 ORDER BY id LIMIT ?2 OFFSET ?3"
                                      : "SELECT id, path, width, height, status, split FROM images\n"
                                        "ORDER BY id LIMIT ?2 OFFSET ?3"));  // ?1 bound, unused
  // A limit above kMaxPage is cut, not refused: limit 5000 with offset 2000 gives rows 2001 to
  // 3000 in id order.
  TRY(page.bind_all(filter, int64_t(std::min(limit, kMaxPage)), int64_t(offset)));
  json items = json::array();
  while (TRY(page.step())) {
    int64_t w = page.col<int64_t>(2), h = page.col<int64_t>(3);
    // SQLite integers are signed 64-bit, so the range is checked before the narrowing below; one
    // bad row fails the whole page.
    if (w < 0 || w > int64_t(UINT32_MAX) || h < 0 || h > int64_t(UINT32_MAX))
      return fail(AppError::database("out of range integral type conversion attempted"));
    json it = json::object();
    it["id"] = page.col<int64_t>(0);
    it["name"] = stored_file_name(page.col<std::string>(1));
    it["width"] = uint32_t(w);
    it["height"] = uint32_t(h);
    it["status"] = page.col<std::string>(4);
    it["split"] = page.col<std::string>(5);
    items.push_back(std::move(it));
  }
  json out = json::object();
  out["total"] = total;
  out["items"] = std::move(items);
  return out;
}

}  // namespace tagloom::images
