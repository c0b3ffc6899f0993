/*
 * Prepares the command that runs the Python worker module, with its module path, cache folders,
 * language and download source set through environment variables. The caller starts the process.
 */
#include "runtime/worker.hpp"

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/locate.hpp"
#include "runtime/sites.hpp"

namespace tagloom::runtime {

std::string hf_mirror() { return site(Site::hfMirror); }
std::string pypi_mirror_index() { return site(Site::pypiMirror) + "/simple"; }

Result<ProcessBuilder> build_worker_command(const Runtime& rt, const std::vector<std::string>& args) {
  auto python = find_python(rt);
  if (!python) return fail(AppError::message(i18n::translate("还没有训练环境，请先到「设置」里安装")));
  ProcessBuilder b(python->string(), {"-m", "tloom_worker"});
  b.args.insert(b.args.end(), args.begin(), args.end());
  // Lets `-m` find tloom_worker in the worker folder without installing it into the environment.
  b.set_env("PYTHONPATH", rt.worker_dir.string());
  b.set_env("PYTHONIOENCODING", "utf-8");
  // Python buffers output to a pipe; unbuffered, progress reaches the reader as it is printed.
  b.set_env("PYTHONUNBUFFERED", "1");
  // Model downloads live under the environment root and move with that setting.
  b.set_env("TORCH_HOME", (resolve_env_root(rt) / "torch").string());
  b.set_env("HF_HOME", (resolve_env_root(rt) / "hf").string());
  b.set_env("HF_HUB_DISABLE_TELEMETRY", "1");
  b.set_env("TAGLOOM_LANG", i18n::current_language());
  if (lib::load_settings(rt.roaming_dir).mirror == "china") b.set_env("HF_ENDPOINT", hf_mirror());
  return b;
}

}  // namespace tagloom::runtime
