#pragma once
// The command line and environment of every Python worker process.
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace tagloom::runtime {

inline constexpr const char* kHfMirror = "https://hf-mirror.com";
inline constexpr const char* kPypiMirror = "https://pypi.tuna.tsinghua.edu.cn/simple";

// <python> -m tloom_worker <args...> with the worker's environment; unstarted, streams unset.
// Fails with "还没有训练环境，请先到「设置」里安装" when there is no interpreter.
Result<ProcessBuilder> build_worker_command(const Runtime& rt, const std::vector<std::string>& args);

}  // namespace tagloom::runtime
