#include "packages/split.hpp"

#include <ctime>
#include <system_error>

#include "annotations/keypoints.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"
#include "images/screen.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "packages/shared.hpp"
#include "support/fs_util.hpp"
#include "support/json_decode.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace tagloom::packages {

namespace fs = std::filesystem;
using support::ArgDecode;
using support::invalid_type;

std::expected<SplitOptions, std::string> read_split_options(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct SplitOptions"));
  SplitOptions o;
  auto missing = [](const char* key) { return std::string("missing field `") + key + "`"; };
  auto take = [&v]<class T>(const char* key, T& into) -> std::expected<bool, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return false;
    auto r = ArgDecode<T>::decode(*it);
    if (!r) return std::unexpected(r.error());
    into = std::move(*r);
    return true;
  };
  for (auto [key, into] : {std::pair<const char*, std::string*>{"outDir", &o.out_dir}, {"scope", &o.scope}}) {
    auto r = take(key, *into);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(missing(key));
  }
  auto names = take("assignees", o.assignees);
  if (!names) return std::unexpected(names.error());
  if (!*names) return std::unexpected(missing("assignees"));
  if (auto r = take("withAnnotations", o.with_annotations); !r) return std::unexpected(r.error());
  if (auto it = v.find("anonymize"); it != v.end()) {
    auto r = evaltools::parse_anonymize_options(*it);
    if (!r) return std::unexpected(r.error());
    o.anonymize = std::move(*r);
  }
  return o;
}

namespace {

struct SourceRow {
  int64_t id = 0;
  std::string path;
  std::string status;
  std::string hash;
  uint32_t width = 0, height = 0;
};

std::string split_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m%d_%H%M", &local);
  return buf;
}

Result<std::vector<SourceRow>> select_rows(state::Project& project, const std::string& scope) {
  // Fixed texts only: the scope chooses a condition, it never becomes part of the statement.
  const char* condition = scope == "todo"         ? "status = 'todo'"
                          : scope == "unreviewed" ? "status IN ('todo', 'labeled')"
                                                  : "status != 'skipped'";
  auto [lock, db] = project.lock();
  auto st =
      TRY(db.prepare(std::string("SELECT id, path, status, hash, width, height FROM images WHERE ") + condition +
                     " ORDER BY id"));
  std::vector<SourceRow> rows;
  while (TRY(st.step()))
    rows.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<std::string>(3),
                    static_cast<uint32_t>(st.col<int64_t>(4)), static_cast<uint32_t>(st.col<int64_t>(5))});
  return rows;
}

Status mask_package(state::Project& source, state::Project& package, const PackageMeta& meta,
                    const std::string& who, const SplitOptions& options, const runtime::Runtime* rt,
                    const LogLine& log) {
  std::vector<std::pair<fs::path, int64_t>> entries;
  std::vector<std::string> hashes;
  {
    auto [lock, db] = package.lock();
    auto st = TRY(db.prepare("SELECT path, hash FROM images WHERE id = ?1"));
    std::unordered_map<int64_t, bool> taken;
    for (const auto& [package_id, source_id] : meta.map) {
      if (!taken.emplace(package_id, true).second) continue;
      st.reset();
      TRY(st.bind(1, package_id));
      if (!TRY(st.step())) return fail(AppError::database("Query returned no rows"));
      auto file = resolve_package_image_path(package.folder, st.col<std::string>(0));
      if (!file) return fail(AppError::io("image file outside the package: " + st.col<std::string>(0)));
      entries.emplace_back(std::move(*file), source_id);
      hashes.push_back(st.col<std::string>(1));
    }
  }
  if (log) log(i18n::tr("给「{who}」的包打码…", {{"who", who}}));
  if (!rt) return fail(AppError::framework("state not managed: tloom_lib::runtime::Runtime"));
  TRY(evaltools::anonymize_images(source, *rt, entries, *options.anonymize, log, {}));
  // The cached thumbnails and renditions still show the faces; they are made again from the masked copies.
  for (const auto& h : hashes) images::remove_cached_renditions(package.folder, h);
  return {};
}

}  // namespace

Result<std::vector<PackageInfo>> split_into_packages(state::Project& project, const SplitOptions& options,
                                                     const runtime::Runtime* rt, const LogLine& log,
                                                     const SplitProgress& progress) {
  std::vector<std::string> names;
  for (const auto& a : options.assignees) {
    std::string trimmed(trim_unicode(a));
    if (!trimmed.empty()) names.push_back(std::move(trimmed));
  }
  if (names.empty()) return fail(AppError::message(i18n::translate("至少填一个标注人")));
  const size_t n = names.size();

  auto rows = TRY(select_rows(project, options.scope));
  const size_t k = rows.size();
  if (k == 0) return fail(AppError::message(i18n::translate("没有符合条件的图片")));
  if (k < n)
    return fail(AppError::message(
        i18n::tr("只有 {n} 张图，分不成 {k} 个包", {{"n", std::to_string(k)}, {"k", std::to_string(n)}})));

  const fs::path out_dir(options.out_dir);
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail(AppError::io_code(ec));

  // Unwrapped by hand: GCC 12 misreads the statement expression here (-Wfree-nonheap-object).
  auto source_labels = read_label_names(project);
  if (!source_labels) return fail(std::move(source_labels.error()));
  const LabelNames& source_names = *source_labels;
  auto report = [&](uint64_t done) {
    if (progress) progress(done, k);
  };
  report(0);
  uint64_t done = 0;
  const std::string stamp = split_stamp();

  // A package image has its source's content, so its thumbnail is copied, not decoded again.
  images::KnownContents known{project.folder, {}};
  for (const auto& row : rows)
    if (images::is_content_hash(row.hash) && row.width > 0 && row.height > 0)
      known.sizes.emplace(row.hash, std::pair{row.width, row.height});

  std::vector<PackageInfo> reply;
  for (size_t i = 1; i <= n; ++i) {
    const std::string& who = names[i - 1];
    const size_t begin = (i - 1) * k / n, end = i * k / n;
    const std::string folder_name = images::sanitize_file_name(project.name + "_" + i18n::translate("分包") +
                                                               std::to_string(i) + "_" + who + "_" + stamp);
    auto package = TRY(images::create_project_dir(out_dir, folder_name, project.task));
    {
      // A package is built in one go and only counts once package.json is written at the end:
      // no sync per image, the WAL keeps the database whole.
      auto [lock, db] = package->lock();
      TRY(db.exec_batch("PRAGMA synchronous = NORMAL"));
    }

    std::vector<std::string> unused;
    auto synced = sync_labels_by_name(*package, project, unused);
    if (!synced) return fail(std::move(synced.error()));
    const LabelIds& package_ids = *synced;
    if (project.task == "pose")
      TRY(annotations::replace_keypoint_template(*package,
                                                 TRY(annotations::load_keypoint_template(project))));

    std::vector<fs::path> files;
    files.reserve(end - begin);
    for (size_t r = begin; r < end; ++r)
      files.push_back(images::resolve_stored_path(project.folder, rows[r].path));
    auto imported = TRY(images::add_image_files(*package, files, true, std::nullopt, {}, &known));

    PackageMeta meta;
    meta.source = project.name;
    meta.assignee = who;
    for (size_t r = begin; r < end; ++r) {
      const SourceRow& row = rows[r];
      auto found = imported.ids.find(files[r - begin]);
      if (found == imported.ids.end()) continue;
      const int64_t p = found->second;
      meta.map.emplace_back(p, row.id);
      if (options.with_annotations) {
        auto source = TRY(annotations::read_image_annotations(project, row.id));
        auto carried = map_package_annotations(source.annotations, source_names, package_ids);
        if (!carried.empty()) TRY(annotations::replace_annotations(*package, p, carried));
        // Read with the annotations, so that a status changed meanwhile travels with them. Set
        // whatever it is: saving the annotations would turn pre-labels of a "todo" image into
        // "labeled" work, which a merge of the untouched package would then bring back.
        if (!carried.empty() || source.status != "todo")
          TRY(annotations::change_image_status(*package, p, source.status));
      }
      if (++done % 10 == 0) report(done);
    }

    if (options.anonymize) TRY(mask_package(project, *package, meta, who, options, rt, log));

    meta.created_at = static_cast<int64_t>(unix_now_secs());
    TRY(write_file_atomic(package->folder / kPackageFile, write_package_meta(meta)));
    PackageInfo info;
    info.name = package->folder.filename().string();
    info.assignee = who;
    info.dir = path_text(package->folder);
    info.images = static_cast<int64_t>(meta.map.size());
    info.created_at = meta.created_at;
    {
      auto [lock, db] = project.lock();
      TRY(db.execute(
          "INSERT INTO packages (name, assignee, dir, images, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          info.name, info.assignee, info.dir, info.images, info.created_at));
      info.id = db.last_insert_rowid();
    }
    reply.push_back(std::move(info));
  }
  report(k);
  return reply;
}

}  // namespace tagloom::packages
