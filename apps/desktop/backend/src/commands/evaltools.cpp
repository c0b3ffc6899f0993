/*
 * Registers the commands for evaluating runs, testing for false positives, handling external ONNX
 * models, previewing augmentation and importing negatives. Most bodies fetch the open project,
 * then call one evaltools function with the runtime where it is needed. The false positive test
 * and its stop command meet in a shared FpTest state. Work inside the failure wrapper gets its own
 * text for escaping exceptions; the rest falls back to the command table's generic one.
 */
#include <exception>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "evaltools/aug_preview.hpp"
#include "evaltools/evaluate.hpp"
#include "evaltools/external.hpp"
#include "evaltools/fp_test.hpp"
#include "evaltools/negatives.hpp"
#include "evaltools/onnx_info.hpp"
#include "i18n/translate.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace tagloom::commands {

namespace {
struct RunIdArgs {
  int64_t run_id = 0;
};
struct FpArgs {
  evaltools::FpConfig config;
};
struct ImportOnnxArgs {
  std::string path;
  evaltools::ExternalModel model;
};
struct UpdateExternalArgs {
  int64_t run_id = 0;
  evaltools::ExternalModel model;
};
struct AugArgs {
  json aug;
  uint32_t img_size = 0;
};
struct PathsArgs {
  std::vector<std::string> paths;
};

// Lets the augmentation settings be decoded as free-form JSON that must still be an object. Its
// inner fields are not checked here.
struct AugObject {
  json value;
};
}  // namespace

}  // namespace tagloom::commands

namespace tagloom::support {
// Has to stand in the support namespace and ahead of the registration below, where req<AugObject>
// makes use of it.
template <>
struct ArgDecode<commands::AugObject> {
  static std::expected<commands::AugObject, std::string> decode(const json& v) {
    // An array, a string, a number or null is refused here, so the command body never starts with
    // such a value.
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    return commands::AugObject{v};
  }
};
}  // namespace tagloom::support

namespace tagloom::commands {

void register_evaltools_commands(CommandTable& t) {
  t.add<RunIdArgs>(
      "evaluate_run", [](const ArgReader& a) { return RunIdArgs{a.req<int64_t>("runId")}; },
      [](Ctx& ctx, RunIdArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("评估异常：{e}", [&]() -> Result<json> {
          return json(TRY(evaltools::run_evaluation(ctx.app(), *project, ctx.state<runtime::Runtime>(), a.run_id)));
        });
      });
  t.add<FpArgs>(
      "fp_test", [](const ArgReader& a) { return FpArgs{a.req<evaltools::FpConfig>("config")}; },
      [](Ctx& ctx, FpArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("误报测试异常：{e}", [&]() -> Result<json> {
          // The test is given the shared FpTest state, which is how a later stop_fp_test call can
          // reach it while this body is still busy.
          return evaltools::run_fp_test(ctx.app(), *project, ctx.state<runtime::Runtime>(),
                                        ctx.state<evaltools::FpTest>(), a.config);
        });
      });
  t.add0("stop_fp_test", [](Ctx& ctx) -> Result<json> {
    // Runs as a separate pool task, so it need not wait for the test to end. It needs no open
    // project.
    evaltools::stop_fp_test(ctx.state<evaltools::FpTest>());
    return json(nullptr);
  });
  t.add<ImportOnnxArgs>(
      "import_onnx",
      [](const ArgReader& a) {
        return ImportOnnxArgs{a.req<std::string>("path"), a.req<evaltools::ExternalModel>("model")};
      },
      [](Ctx& ctx, ImportOnnxArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Not wrapped, so an exception here is reported with the generic text that carries the
        // command name.
        return json(TRY(evaltools::import_onnx(*project, a.path, a.model)));
      });
  t.add<UpdateExternalArgs>(
      "update_external",
      [](const ArgReader& a) {
        return UpdateExternalArgs{a.req<int64_t>("runId"), a.req<evaltools::ExternalModel>("model")};
      },
      [](Ctx& ctx, UpdateExternalArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // Takes the same model description as import_onnx, but applies it to an existing run id
        // and answers null.
        TRY(evaltools::update_external(*project, a.run_id, a.model));
        return json(nullptr);
      });
  t.add<PathArgs>(
      "inspect_onnx", [](const ArgReader& a) { return PathArgs{a.req<std::string>("path")}; },
      [](Ctx& ctx, PathArgs& a) -> Result<json> {
        return with_failure_text("读取模型异常：{e}", [&]() -> Result<json> {
          // Looks at a model file by path alone, so it works with no project open.
          return evaltools::run_onnx_info(ctx.state<runtime::Runtime>(), a.path);
        });
      });
  t.add<AugArgs>(
      "aug_preview",
      [](const ArgReader& a) { return AugArgs{a.req<AugObject>("aug").value, a.req<uint32_t>("imgSize")}; },
      [](Ctx& ctx, AugArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        return with_failure_text("预览异常：{e}", [&]() -> Result<json> {
          return json(TRY(evaltools::run_aug_preview(*project, ctx.state<runtime::Runtime>(), a.aug, a.img_size)));
        });
      });
  t.add<PathsArgs>(
      "import_negatives", [](const ArgReader& a) { return PathsArgs{a.req<std::vector<std::string>>("paths")}; },
      [](Ctx& ctx, PathsArgs& a) -> Result<json> {
        auto project = TRY(state::require_project(ctx.state<state::AppState>()));
        // The paths are passed on as one list, so a single call can import many, and the
        // function's value is the reply.
        return json(TRY(evaltools::import_negatives(*project, a.paths)));
      });
}

}  // namespace tagloom::commands
