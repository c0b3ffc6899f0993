/*
 * Counts a project's images per status with one grouped query and turns the counts, together with
 * folder, name and task, into JSON. The four converters at the end share two templates, so the
 * reply record and the key-sorted record hold the same fields.
 */
#include "images/project_info.hpp"

#include "support/unicode.hpp"

namespace tagloom::images {

Result<ProjectStats> count_images_by_status(state::Project& project) {
  // Held until return: the statement is declared after the lock, so it is destroyed before the
  // lock is released.
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare("SELECT status, COUNT(*) FROM images GROUP BY status"));
  ProjectStats s;
  while (TRY(st.step())) {
    auto status = st.col<std::string>(0);
    int64_t n = st.col<int64_t>(1);
    s.total += n;
    if (status == "todo") s.todo = n;
    else if (status == "labeled") s.labeled = n;
    else if (status == "reviewed") s.reviewed = n;
    else if (status == "skipped") s.skipped = n;
  }
  return s;
}

Result<ProjectInfo> build_project_info(state::Project& project) {
  ProjectInfo info;
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry.
  info.path = sanitize_utf8(project.folder.native());
  info.name = project.name;
  info.task = project.task;
  info.stats = TRY(count_images_by_status(project));
  return info;
}

namespace {
template <class J>
J stats_as(const ProjectStats& s) {
  J j = J::object();
  j["total"] = s.total;
  j["todo"] = s.todo;
  j["labeled"] = s.labeled;
  j["reviewed"] = s.reviewed;
  j["skipped"] = s.skipped;
  return j;
}
template <class J>
J info_as(const ProjectInfo& i) {
  J j = J::object();
  j["path"] = i.path;
  j["name"] = i.name;
  j["task"] = i.task;
  j["stats"] = stats_as<J>(i.stats);
  return j;
}
}  // namespace

json stats_to_json(const ProjectStats& s) { return stats_as<json>(s); }
json info_to_json(const ProjectInfo& i) { return info_as<json>(i); }
sorted_json stats_value(const ProjectStats& s) { return stats_as<sorted_json>(s); }
sorted_json info_value(const ProjectInfo& i) { return info_as<sorted_json>(i); }

}  // namespace tagloom::images
