#pragma once
// Installs the managed Python environment: uv, a Python 3.11 virtual environment, PyTorch for the
// chosen variant, the worker's other packages, then the environment check.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/env_status.hpp"
#include "support/http.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"

namespace tagloom::runtime {

// (file "torch" or "torchvision", downloaded, total, bytes per second)
using InstallProgress = std::function<void(const std::string&, uint64_t, uint64_t, uint64_t)>;

// Limits that tests shorten.
struct InstallOptions {
  DownloadOptions download;
  EnvLimits env;
};

// The uv release archive and the program inside it.
inline constexpr const char* kUvArchive = "uv-x86_64-unknown-linux-gnu.tar.gz";

// True when the mirror page offers exactly this torch version for the variant.
bool mirror_has_torch_version(std::string_view page, std::string_view variant, std::string_view torch_version);
// The 64 hex digits after "<file name>#sha256=" on an index page (un-escaped as the version
// search does); empty when the page gives none.
std::string wheel_digest(std::string_view page, std::string_view file_name);

Status install_python_env(Runtime& rt, const std::string& variant, const LogFn& log, const InstallProgress& progress,
                          const InstallOptions& opts = {});

// One install at a time: a second is refused with "已经在安装了". Events "env-log" (a text) and
// "env-progress" ({file, downloaded, total, speed}); the cached check is emptied afterwards.
Status run_env_install(lib::AppHandle& app, Runtime& rt, const std::string& variant, const InstallOptions& opts = {});

}  // namespace tagloom::runtime
