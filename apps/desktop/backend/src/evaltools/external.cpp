/*
 * Takes in a detector trained elsewhere and records it as a run that is already done. The request
 * is decoded, checked and turned into two records of the same model: model.json in the run's
 * folder and config_json in the runs table. An import makes the folder, copies the model, writes
 * the descriptor and inserts the row last, so a failure on the way leaves no row pointing at an
 * incomplete folder. An update finds the run first, then rewrites both records in the same order.
 */
#include "evaltools/external.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "training/runs.hpp"
#include "training/start.hpp"

namespace tagloom::evaltools {

using support::ArgDecode;
using support::decode_into;

namespace {
constexpr const char* kModelName = "struct ExternalModel";
// The index of a key is the field number apply_field switches on and its place in the positional
// array, so the order here and the cases there must change together. The first four are required;
// useClasses may be left out.
constexpr std::array<const char*, 5> kKeys = {"name", "kind", "classes", "imgSize", "useClasses"};
constexpr const char* kKinds[] = {"yolov8", "yolov5", "yolo_e2e", "yolox", "rtdetr", "detr", "tagloom"};

std::expected<void, std::string> apply_field(ExternalModel& m, size_t field, const json& v) {
  switch (field) {
    case 0: return decode_into(m.name, v);
    case 1: return decode_into(m.kind, v);
    case 2: return decode_into(m.classes, v);
    case 3: return decode_into(m.img_size, v);
    default: return decode_into(m.use_classes, v);
  }
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }
}  // namespace

std::expected<ExternalModel, std::string> read_external_model(const json& v) {
  return support::decode_record<ExternalModel>(v, kKeys, 4, kModelName, apply_field);
}

bool known_model_kind(std::string_view kind) {
  for (auto* k : kKinds)
    if (kind == k) return true;
  return false;
}

std::string model_json_text(const ExternalModel& model, const std::string& source) {
  sorted_json j = sorted_json::object();
  sorted_json classes = sorted_json::array();
  for (auto& c : model.classes) classes.push_back(trimmed(c));
  j["classes"] = std::move(classes);
  j["imgSize"] = model.img_size;
  j["kind"] = model.kind;
  j["source"] = source;
  // An absent choice becomes null, while an empty list stays an empty array, so the two remain
  // distinct in the file.
  j["use"] = model.use_classes ? sorted_json(*model.use_classes) : sorted_json(nullptr);
  return dump_json(j, 2);
}

Status write_model_json(const std::filesystem::path& folder, const ExternalModel& model, const std::string& source) {
  return write_file_atomic(folder / "model.json", model_json_text(model, source));
}

Result<int64_t> import_onnx(state::Project& project, const std::string& path, const ExternalModel& model) {
  if (project.task != "detect") return fail(AppError::message(i18n::translate("外部模型目前只支持目标检测项目")));
  // Starts true for an empty list, which the loop below would pass without complaint. One blank
  // name is enough to refuse: "cat" and " " leave blank true.
  bool blank = model.classes.empty();
  for (auto& c : model.classes) blank = blank || trim_unicode(c).empty();
  if (blank) return fail(AppError::message(i18n::translate("请填写模型的类别名（和模型输出的顺序一致）")));
  if (!known_model_kind(model.kind))
    return fail(AppError::message(i18n::tr("不支持的模型格式：{kind}", {{"kind", model.kind}})));

  auto runs = project.folder / "runs";
  std::error_code ec;
  // The mkdir below makes a single level, so runs has to exist first; finding it already there is
  // no error.
  std::filesystem::create_directories(runs, ec);
  if (ec) return fail(AppError::io_code(ec));
  // mkdir itself decides: two imports in one second can never end up in one folder.
  std::string base = "外部_" + training::timestamp_name();
  std::string name = base;
  for (int n = 1;; ++n) {
    // Only EEXIST leads to another try. With the base name and its "_1" both taken, the first two
    // rounds fail and set "_1" and then "_2", which the third round creates. Any other error has
    // to return, since a new name would not cure it and the loop has no end of its own.
    if (::mkdir((runs / name).c_str(), 0755) == 0) break;
    if (errno != EEXIST) return fail(AppError::io_errno(errno));
    name = base + "_" + std::to_string(n);
  }
  auto folder = runs / name;

  std::filesystem::copy_file(path, folder / "model.onnx", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(AppError::message(i18n::tr("复制模型失败：{e}", {{"e", ec.message()}})));
  TRY(write_model_json(folder, model, path));

  sorted_json config = sorted_json::object();
  config["classes"] = model.classes;
  config["displayName"] = trimmed(model.name);
  config["imgSize"] = model.img_size;
  config["kind"] = model.kind;
  config["model"] = "external";
  config["source"] = path;

  // Taken only after the copy, so a large model does not keep the project locked while it is
  // written.
  auto [lock, db] = project.lock();
  TRY(db.execute(
      "INSERT INTO runs (dir, engine, task, status, config_json, created_at) VALUES (?1, ?2, ?3, 'done', ?4, ?5)", name,
      "external", project.task, dump_json(config), static_cast<int64_t>(unix_now_secs())));
  // Read while the lock is still held: another insert on this connection would replace the id.
  return db.last_insert_rowid();
}

Status update_external(state::Project& project, int64_t run_id, const ExternalModel& model) {
  auto run = TRY(training::find_run(project, run_id));
  if (!run.external()) return fail(AppError::message(i18n::translate("只有导入的外部模型可以改类别")));
  if (!run.folder) return fail(AppError::message(i18n::translate("训练记录不存在")));
  // The request carries no source, so the stored one is passed on to the rewritten model.json; it
  // stays empty when the config lacks a string there.
  std::string source;
  if (run.config.is_object()) {
    auto s = run.config.find("source");
    if (s != run.config.end() && s->is_string()) source = s->get<std::string>();
  }
  TRY(write_model_json(*run.folder, model, source));
  // A stored value that is no object (changed from outside) cannot take the keys: start afresh.
  sorted_json config = run.config.is_object() ? sorted_json::parse(dump_json(run.config)) : sorted_json::object();
  config["classes"] = model.classes;
  config["displayName"] = trimmed(model.name);
  config["kind"] = model.kind;
  auto [lock, db] = project.lock();
  // The parameters bind by number, not by their place in the text: run_id is ?1 although ?2 comes
  // first.
  TRY(db.execute("UPDATE runs SET config_json = ?2 WHERE id = ?1", run_id, dump_json(config)));
  return {};
}

}  // namespace tagloom::evaltools
