#pragma once
// The command line and environment of every Python worker process.
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace tagloom::runtime {

// HF_ENDPOINT in china mode, and the PyPI index of package installs there.
std::string hf_mirror();
std::string pypi_mirror_index();

// <python> -m tloom_worker <args...> with the worker's environment; unstarted, streams unset.
// Fails with "还没有训练环境，请先到「设置」里安装" when there is no interpreter.
Result<ProcessBuilder> build_worker_command(const Runtime& rt, const std::vector<std::string>& args);

}  // namespace tagloom::runtime
