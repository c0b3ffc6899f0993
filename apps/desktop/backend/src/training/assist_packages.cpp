/*
 * Checks two Python modules once per interpreter: a process-wide cache keeps the path that last
 * passed, and a different path is checked afresh.
 */
#include "training/assist_packages.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include "i18n/translate.hpp"
#include "runtime/locate.hpp"

namespace tagloom::training {

namespace {
struct AssistCache {
  std::mutex mu;
  std::optional<std::filesystem::path> interpreter;
};
AssistCache& assist_cache() {
  static AssistCache c;
  return c;
}
}  // namespace

Status check_assist_packages(const runtime::Runtime& rt, const runtime::LogFn& log) {
  auto python = runtime::find_python(rt);
  if (!python) return fail(AppError::message(i18n::translate("还没有训练环境，请先到「设置」里安装")));
  auto& cache = assist_cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.interpreter && *cache.interpreter == *python) return {};
  }
  // Runs without the lock, so simultaneous first calls may both check. A failure returns before
  // the path is stored, and the next call tries again.
  TRY(runtime::ensure_python_package(rt, "transformers", "transformers", log));
  TRY(runtime::ensure_python_package(rt, "scipy", "scipy", log));
  std::lock_guard lock(cache.mu);
  cache.interpreter = *python;
  return {};
}

}  // namespace tagloom::training
