/*
 * Has the worker describe an ONNX file and returns the last matching message; a job that succeeds
 * without sending one still counts as a failure.
 */
#include "evaltools/onnx_info.hpp"

#include <sys/stat.h>

#include "evaltools/worker_job.hpp"
#include "i18n/translate.hpp"

namespace tagloom::evaltools {

void on_onnx_info_message(const json& message, std::optional<json>& kept) {
  if (!message.is_object()) return;
  auto t = message.find("type");
  if (t != message.end() && t->is_string() && t->get<std::string>() == "onnx") kept = message;
}

Result<json> run_onnx_info(const runtime::Runtime& rt, const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes, while a folder or a pipe is refused
  // before a worker is started.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(AppError::message(i18n::translate("模型文件不存在")));
  std::optional<json> kept;
  TRY(run_worker_job(rt, "onnx-info", path, [&](const json& m) { on_onnx_info_message(m, kept); }));
  if (!kept) return fail(AppError::message(i18n::translate("读不出模型信息")));
  return std::move(*kept);
}

}  // namespace tagloom::evaltools
