/*
 * Uploading runs as one sequence: check the key and the run, export model.onnx if it is not there,
 * collect classes and scores into a JSON description, then send description and file in one
 * multipart request. The helpers before the upload function are pure and build the description and
 * the text around the file. The request's read callback owns the position in the body and walks
 * through head, file and tail, so the model is never wholly in memory. The total size is fixed
 * before sending, which is why a file that shrinks meanwhile ends the upload with an error.
 */
#include "vistary/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "i18n/translate.hpp"
#include "lib/progress.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"
#include "training/onnx.hpp"
#include "training/runs.hpp"
#include "vistary/platform.hpp"

namespace tagloom::vistary {

namespace {
using namespace std::chrono_literals;

// JSON has no NaN or infinity, so a missing or non-finite score is sent as null.
json finite_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
}  // namespace

// A path that breaks off, or ends on something other than a number, gives way to the next one.
// With {"precision": "n/a", "val": {"precision": 0.8}}, the paths {precision} and {val, precision}
// give 0.8.
std::optional<double> first_number_at(const json& value,
                                      std::initializer_list<std::initializer_list<const char*>> paths) {
  for (auto& path : paths) {
    const json* at = &value;
    bool found = true;
    for (const char* name : path) {
      if (!at->is_object() || !at->contains(name)) {
        found = false;
        break;
      }
      at = &(*at)[name];
    }
    if (found && at->is_number()) return at->get<double>();
  }
  return std::nullopt;
}

json upload_meta(const UploadMetaInput& in) {
  std::optional<double> conf = first_number_at(
      in.eval, {{"thresholds", "best", "conf"}, {"val", "thresholds", "best", "conf"}, {"test", "thresholds", "best", "conf"}});
  // Keeps the threshold within 0.05 to 0.95: 0.02 becomes 0.05 and 0.97 becomes 0.95. The finite
  // test comes first because these min and max calls would turn NaN into 0.05, a plausible but
  // invented value, instead of the null it gets below.
  if (conf && std::isfinite(*conf)) conf = std::min(0.95, std::max(0.05, *conf));
  auto precision = first_number_at(in.eval, {{"precision"}, {"val", "precision"}});
  auto recall = first_number_at(in.eval, {{"recall"}, {"val", "recall"}});
  // The description shows a dash for a missing score, while the metrics carry null; 0.8567 reads
  // "0.857".
  std::string map_text = in.best_map50 && std::isfinite(*in.best_map50) ? fmt::format("{:.3f}", *in.best_map50) : "—";
  std::string name(trim_unicode(in.name));
  if (name.empty()) name = in.project_name + " " + in.run_name;
  // Stays null unless imgSize is a whole number of at least 0: 640 passes, while "640" as text,
  // 640.5 and -1 do not.
  json input_size = nullptr;
  if (in.config.is_object() && in.config.contains("imgSize")) {
    const json& v = in.config["imgSize"];
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) input_size = v;
  }
  json meta = json::object();
  meta["classes"] = in.classes;
  meta["description"] = "Tagloom 训练（" + in.run_name + "），mAP50 " + map_text;
  meta["format"] = "tagloom-det";
  meta["inputSize"] = input_size;
  json metrics = json::object();
  metrics["map50"] = finite_or_null(in.best_map50);
  metrics["precision"] = finite_or_null(precision);
  metrics["recall"] = finite_or_null(recall);
  meta["metrics"] = metrics;
  meta["name"] = name;
  meta["recommendedConf"] = finite_or_null(conf);
  meta["source"] = "tagloom";
  meta["task"] = in.task;
  return meta;
}

// Each part opens with "--" and the boundary, and the last line adds a closing "--". The head ends
// with the blank line that closes the part's headers, so the file's first byte must follow
// directly. The line break that starts the tail belongs to the delimiter, not to the file.
MultipartFrame multipart_frame(const std::string& meta_text, const std::string& boundary) {
  MultipartFrame f;
  f.boundary = boundary;
  f.head = "--" + boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"meta\"\r\n"
           "Content-Type: application/json; charset=utf-8\r\n\r\n" +
           meta_text + "\r\n--" + boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"model.onnx\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n--" + boundary + "--\r\n";
  return f;
}

// Divides by 1024 × 1024, so 1572864 bytes give "1.5".
std::string megabytes_text(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

Result<json> upload_custom_model(state::Project& project, runtime::Runtime& rt, int64_t run_id,
                                 const std::string& name, lib::AppHandle& app) {
  // The cheap refusals (no key, unknown run, external model, other task) come before the export,
  // which starts real work.
  auto creds = TRY(require_api_key(rt.roaming_dir));
  auto run = TRY(training::find_run(project, run_id));
  if (run.external())
    return fail(AppError::message(i18n::translate("导入的外部模型不能上传，请上传在 Tagloom 里训练的模型")));
  if (project.task != "detect") return fail(AppError::message(i18n::translate("澄眺平台目前只支持目标检测模型")));

  auto onnx = run.file("model.onnx");
  struct stat st;
  // This stat only tells whether the file is there; the size that counts is taken later from the
  // opened file.
  if (!onnx || ::stat(onnx->c_str(), &st) != 0) {
    lib::emit_vistary_log(app, i18n::translate("先导出 ONNX…"));
    TRY(training::export_run_onnx(project, rt, run_id, lib::vistary_log(app)));
    // Looked up again, since the path found before the export may have been empty.
    onnx = run.file("model.onnx");
  }

  // An absent, unreadable or malformed model.json leaves this null, so the one array test below
  // covers all these cases.
  json classes = nullptr;
  if (auto file = run.file("model.json")) {
    if (auto text = read_file(*file)) {
      if (auto doc = parse_json_strict(*text); doc && doc->is_object() && doc->contains("classes"))
        classes = (*doc)["classes"];
    }
  }
  if (!classes.is_array())
    return fail(AppError::message(i18n::translate("读不到模型的类别（model.json），请重新导出 ONNX")));

  // An evaluation is optional: without one the upload goes on, with precision, recall and
  // threshold sent as null.
  json eval = nullptr;
  if (auto detail = training::read_run_files(project, run_id)) eval = detail->eval;

  // The values follow the member order of UploadMetaInput. Several neighbours are strings, so
  // swapping two would still compile and send them under the wrong names.
  UploadMetaInput in{classes, run.name, project.name, project.task, run.config, run.best_map50, eval, name};
  std::string meta_text = dump_json(upload_meta(in));

  // The file is streamed from disk between the two frames, not held in memory.
  auto read_failed = [](const std::string& e) {
    return AppError::message(i18n::tr("读取模型文件失败：{e}", {{"e", e}}));
  };
  int fd = onnx ? ::open(onnx->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // Without a path no open was tried and errno means nothing, so ENOENT stands in for it.
  if (fd < 0) return fail(read_failed(AppError::io_errno(onnx ? errno : ENOENT).cause));
  Fd file(fd);
  // Measured on the open descriptor, so the size belongs to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(read_failed(AppError::io_errno(errno).cause));
  uint64_t size = static_cast<uint64_t>(st.st_size);

  auto hex = TRY(random_hex(8));
  MultipartFrame frame = multipart_frame(meta_text, "----tagloom" + hex);
  std::string mb = megabytes_text(size);
  lib::emit_vistary_log(app, i18n::tr("上传模型（{mb} MB）…", {{"mb", mb}}));

  uint64_t at = 0;
  // Offsets in the body: with a head of 400 bytes, a file of 1000 and a tail of 60, the file spans
  // 400 to 1399, file_end is 1400 and body_size is 1460.
  const uint64_t file_end = frame.head.size() + size;
  HttpRequest req;
  req.method = "POST";
  req.url = creds.base + "/v1/custom-models";
  req.headers = {bearer_header(creds.key), "Content-Type: multipart/form-data; boundary=" + frame.boundary};
  req.body_size = file_end + frame.tail.size();
  // Holds the callback's own error outside the request, so it can be reported in place of whatever
  // the transfer makes of the abort.
  std::optional<AppError> file_error;
  // Each call serves one piece only and may return less than n; the next call resumes from `at`.
  // The file is read sequentially, so its read position moves in step with `at`.
  req.read_body = [&](char* to, size_t n) -> Result<size_t> {
    size_t k = 0;
    if (at < frame.head.size()) {
      k = static_cast<size_t>(std::min<uint64_t>(n, frame.head.size() - at));
      std::memcpy(to, frame.head.data() + at, k);
    } else if (at < file_end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, file_end - at));
      ssize_t got;
      do got = ::read(file.get(), to, want);
      while (got < 0 && errno == EINTR);
      // Zero means the file ended before the size measured above. The announced body length can
      // then no longer be met, so the upload stops.
      if (got <= 0) {
        file_error = read_failed(got < 0 ? AppError::io_errno(errno).cause : "the file became shorter");
        return fail(*file_error);
      }
      k = static_cast<size_t>(got);
    } else {
      k = static_cast<size_t>(std::min<uint64_t>(n, req.body_size - at));
      std::memcpy(to, frame.tail.data() + (at - file_end), k);
    }
    at += k;
    return k;
  };
  auto outcome = send_platform(std::move(req), 600s);
  if (file_error) return fail(*file_error);
  // Caught before the general reply handling, so that the message can name the file's size.
  if (outcome && outcome->status == 413)
    return fail(AppError::message(i18n::tr(
        "模型文件 {mb} MB，超过了澄眺平台目前允许的上传大小。请联系平台放宽上传限制后再传", {{"mb", mb}})));
  auto reply = TRY(platform_reply_json(outcome));
  // A reply that is not an object counts as an empty one, so every member below takes its default.
  const json& r = reply.is_object() ? reply : json::object();
  json out = json::object();
  // The id is passed on with whatever type it has; the other reply members must have the expected
  // type or are replaced by a default.
  out["id"] = r.contains("id") ? r["id"] : json(nullptr);
  out["code"] = r.contains("code") && r["code"].is_string() ? r["code"] : json("");
  out["status"] = r.contains("status") && r["status"].is_string() ? r["status"] : json("pending");
  out["enabled"] = r.contains("enabled") && r["enabled"].is_boolean() ? r["enabled"] : json(false);
  out["message"] = r.contains("message") && r["message"].is_string() ? r["message"] : json("");
  out["consoleUrl"] = creds.base + "/console";
  return out;
}

}  // namespace tagloom::vistary
