#pragma once
// Steps the deployment commands share: the run's weights, a fresh output folder, translated
// resource files and the "deploy-log" lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "runtime/command_runner.hpp"
#include "support/error.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::deploy {

// The run folder's best.pt; "这次训练没有产出模型" when it is not there.
Result<std::filesystem::path> find_best_weights(state::Project& project, int64_t run_id);

// Accepts a missing folder (created with its parents) or an empty one; any entry in it fails
// with "输出目录不为空：{path}", a folder that cannot be listed (or a file) with `Io`.
Status prepare_output_dir(const std::string& path);

// Turns a language code into a file name.
using NameMaker = std::function<std::string(std::string_view lang)>;
// <stem>.<lang>.<ext>
NameMaker localized_name(std::string stem, std::string ext);
// <lang>.json
std::string locale_file_name(std::string_view lang);

// The file named for `lang` in `folder`, else the one named for "en", else none.
std::optional<std::filesystem::path> find_localized_file(std::string_view lang, const std::filesystem::path& folder,
                                                         const NameMaker& name);

// "deploy-log" with the line as a JSON string; a failure to emit is dropped.
void emit_deploy_log(lib::AppHandle& app, const std::string& line);
runtime::LogFn deploy_log(lib::AppHandle& app);

// Hands the "msg" text of each worker line that is an object with a string "msg" to `inner`;
// every other line is dropped.
runtime::LogFn forward_worker_msg(runtime::LogFn inner);

}  // namespace tagloom::deploy
