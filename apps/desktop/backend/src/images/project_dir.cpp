/*
 * Creates and loads project folders and converts their metadata to and from JSON. Both routes end
 * in a shared Project with an open database, its folder, name and task, and an attempt to take the
 * open mark. Creation checks the name and task before it touches the disk. Loading checks the
 * metadata's format version before it opens the database, since opening may migrate it, and clears
 * leftovers last, when the project is filled in.
 */
#include "images/project_dir.hpp"

#include <system_error>

#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "images/leftovers.hpp"
#include "images/merge_copies.hpp"
#include "images/project_db.hpp"
#include "images/scratch.hpp"
#include "support/fs_util.hpp"
#include "support/json_decode.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace tagloom::images {

namespace fs = std::filesystem;

namespace {

// Shared by two policies: check_project_name refuses a name with one of these characters, while
// sanitize_file_name replaces each with "_".
constexpr std::string_view kForbidden = "\\/:*?\"<>|";
// A catalogue key; kept apart because its escapes would hide it from the source scan of keys.
constexpr const char* kForbiddenNameText = "项目名不能包含 \\ / : * ? \" < > | 这些字符";

AppError meta_error(std::string text) { return AppError::json(std::move(text)); }

}  // namespace

Result<std::string> write_project_meta(const ProjectMeta& meta) {
  json j = json::object();
  j["formatVersion"] = meta.format_version;
  j["name"] = meta.name;
  j["task"] = meta.task;
  j["createdAt"] = meta.created_at;
  try {
    // The dump throws when a string is not valid UTF-8; the catch turns that into an ordinary
    // error result.
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
}

// Fields are read in a fixed order and the first one missing or of the wrong type decides the
// error. Keys other than these four are not looked at.
Result<ProjectMeta> parse_project_meta(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(AppError::json(parsed.error().cause));
  const json& j = *parsed;
  if (!j.is_object()) return fail(meta_error(support::invalid_type(j, "struct ProjectMeta")));
  ProjectMeta m;
  // The pointer it returns points into `parsed`, so it is valid only while that lives.
  auto field = [&](const char* key) -> Result<const json*> {
    auto it = j.find(key);
    if (it == j.end()) return fail(meta_error(std::string("missing field `") + key + "`"));
    return &*it;
  };
  const json* v = TRY(field("formatVersion"));
  if (v->is_number_unsigned() || v->is_number_integer()) {
    // is_number_integer is true for unsigned values as well, hence the double test. 4294967295 is
    // the largest version accepted; -1 and 4294967296 are refused as values, and 1.0 is refused as
    // a type.
    bool negative = v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0;
    if (negative || v->get<uint64_t>() > UINT32_MAX)
      return fail(meta_error("invalid value: " + support::describe_found(*v) + ", expected u32"));
    m.format_version = static_cast<uint32_t>(v->get<uint64_t>());
  } else {
    return fail(meta_error(support::invalid_type(*v, "u32")));
  }
  v = TRY(field("name"));
  if (!v->is_string()) return fail(meta_error(support::invalid_type(*v, "a string")));
  m.name = v->get<std::string>();
  v = TRY(field("task"));
  if (!v->is_string()) return fail(meta_error(support::invalid_type(*v, "a string")));
  m.task = v->get<std::string>();
  v = TRY(field("createdAt"));
  if (v->is_number_unsigned()) {
    // Non-negative numbers are parsed as unsigned and may exceed the signed range:
    // 9223372036854775808 is refused here instead of wrapping to a negative time. Negative numbers
    // take the next branch and already fit.
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail(meta_error("invalid value: " + support::describe_found(*v) + ", expected i64"));
    m.created_at = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    m.created_at = v->get<int64_t>();
  } else {
    return fail(meta_error(support::invalid_type(*v, "i64")));
  }
  return m;
}

bool is_known_task(std::string_view task) {
  return task == "detect" || task == "segment" || task == "classify" || task == "pose";
}

// Returns nullopt for an acceptable name, otherwise the first objection. It expects trimmed text,
// so that a name of blanks alone arrives empty. The length is counted in bytes, and a Chinese
// character usually takes three in UTF-8.
std::optional<AppError> check_project_name(std::string_view trimmed) {
  if (trimmed.empty()) return AppError::message(i18n::translate("项目名不能为空"));
  // "." and ".." would name the parent folder or its parent, not a new folder.
  if (trimmed == "." || trimmed == "..") return AppError::message(i18n::translate("项目名不能是 . 或 .."));
  if (trimmed.find_first_of(kForbidden) != std::string_view::npos)
    return AppError::message(i18n::translate(kForbiddenNameText));
  // As for class and member names: the name is shown in lists and titles, one per line.
  if (annotations::has_name_control(trimmed))
    return AppError::message(i18n::translate("项目名不能包含换行等控制字符"));
  // The folder's name is the project's: no longer than a file system allows a name to be.
  if (trimmed.size() > kProjectNameMaxBytes) return AppError::message(i18n::translate("项目名太长了，请缩短一些"));
  return std::nullopt;
}

Result<std::shared_ptr<state::Project>> create_project_dir(const fs::path& parent, std::string_view name,
                                                          std::string_view task) {
  std::string trimmed(trim_unicode(name));
  if (auto refused = check_project_name(trimmed)) return fail(std::move(*refused));
  if (!is_known_task(task))
    return fail(AppError::message(i18n::tr("不支持的任务类型：{task}", {{"task", task}})));
  fs::path folder = parent / trimmed;

  std::error_code ec;
  // An existing folder is reused if it is empty, that is, if its first iterator already equals the
  // end. When the path is a regular file, the iterator sets `ec` and that error is returned.
  if (fs::exists(folder, ec)) {
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(AppError::io_code(ec));
    if (it != fs::directory_iterator())
      return fail(AppError::message(i18n::tr("文件夹已存在且不为空：{path}", {{"path", path_text(folder)}})));
  }
  fs::create_directories(folder / "images", ec);
  if (ec) return fail(AppError::io_code(ec));
  fs::create_directories(folder / ".cache" / "thumbs", ec);
  if (ec) return fail(AppError::io_code(ec));

  ProjectMeta meta{kFormatVersion, trimmed, std::string(task), static_cast<int64_t>(unix_now_secs())};
  std::string bytes = TRY(write_project_meta(meta));
  // Written before the database is made, because load_project recognises a project by this file.
  // If opening the database then fails, a later load can still create it.
  TRY(write_file_atomic(folder / kProjectFile, bytes));

  auto project = std::make_shared<state::Project>();
  project->db = TRY(open_project_db(folder / kDatabaseFile));
  project->folder = std::move(folder);
  project->name = std::move(trimmed);
  project->task = std::string(task);
  // The result is not needed: it only tells the leftover sweeps how far they may go, and a new
  // project runs none.
  hold_project_open(*project);
  return project;
}

Result<std::shared_ptr<state::Project>> load_project(const fs::path& folder) {
  std::error_code ec;
  fs::path meta_path = folder / kProjectFile;
  if (!fs::exists(meta_path, ec) || ec)
    return fail(AppError::message(i18n::tr("这个文件夹不是项目（缺少 {file}）：{path}",
                                           {{"file", kProjectFile}, {"path", path_text(folder)}})));
  std::string text = TRY(read_file(meta_path));
  ProjectMeta meta = TRY(parse_project_meta(text));
  // Checked before anything in the folder is created or migrated, so a project of a newer format
  // is left as it was. Older formats pass.
  if (meta.format_version > kFormatVersion)
    return fail(AppError::message(i18n::translate("项目由更新版本的软件创建，请先升级软件")));
  fs::create_directories(folder / ".cache" / "thumbs", ec);
  if (ec) return fail(AppError::io_code(ec));

  auto project = std::make_shared<state::Project>();
  project->db = TRY(open_project_db(folder / kDatabaseFile));
  project->folder = folder;
  project->name = std::move(meta.name);
  project->task = std::move(meta.task);
  // Taken before the sweeps because `alone` sets their reach: true lets them remove temporaries of
  // any age, false only those past kStaleTemporaryAge. The merge copies do not need it, as each
  // carries its own lock.
  const bool alone = hold_project_open(*project);
  finish_import_staging(*project);
  remove_stale_scratch(project->folder / kDownloadScratchDir);
  remove_stale_merge_copies(project->folder);
  recover_deletions_and_temporaries(*project, alone);
  return project;
}

// Turns arbitrary text into a file name: "a/b:c." becomes "a_b_c". Bytes of multi-byte characters
// are 0x80 or above and match none of the forbidden ASCII ones, so such characters pass whole,
// apart from the C1 controls. Text of only blanks or dots gives an empty string, which the caller
// has to expect.
std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls, U+0080..U+009F.
      out.push_back('_');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  // Blanks go before dots, so "name. " first becomes "name." and then "name".
  std::string trimmed(trim_unicode(out));
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  return trimmed;
}

}  // namespace tagloom::images
