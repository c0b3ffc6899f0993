#pragma once
// The alarm pull: the account's alarm records of the last days paged in, their pictures
// downloaded and imported into a new folder of the project's images (only the pictures that got a
// row land there), and, when asked, the platform's boxes stored as "ai" annotations.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "images/scratch.hpp"
#include "lib/app_handle.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}
namespace tagloom::training {
struct Predictor;
}

namespace tagloom::vistary {

struct PullOptions {
  uint32_t days = 1;
  std::optional<std::string> model;
  uint64_t max = 200;
  bool with_boxes = true;
};

struct PullResult {
  uint64_t fetched = 0, added = 0, duplicated = 0, failed = 0, no_image = 0, boxes = 0;
  std::string folder;  // "images/<name>"
};
json pull_result_json(const PullResult& r);

// Percent-encoding of a query value: unreserved characters (A–Z a–z 0–9 - . _ ~) kept.
std::string query_escape(std::string_view v);
// base + "/v1/alarms?since=…&limit=…[&model=…][&cursor=…]".
std::string alarm_page_url(const std::string& base, int64_t since, uint64_t limit, const std::optional<std::string>& model,
                           const std::optional<std::string>& cursor);
// Unix milliseconds `days` (0 counting as 1) before `now`, never below 0.
int64_t alarm_since(std::time_t now, uint32_t days);
// "<k>_<id>.jpg": the id reduced to ASCII letters, digits, "-" and "_" ("alarm" when none is left).
std::string alarm_file_name(uint64_t position, const json& id);
// The folder a pull's pictures wait in until their import, named as their folder of images/ will
// be: "vistary_<time>", then "_2", "_3", … while the name is taken there or by another pull.
Result<images::ScratchFolder> make_pull_folder(const std::filesystem::path& project_dir, std::time_t now);

// Whether a picture's bytes can be whole: a JPEG must end its scan with an end-of-image marker (a
// download cut off looks complete when the server sends no length); other formats pass.
bool picture_looks_whole(std::string_view bytes);

inline constexpr uint64_t kAlarmPictureCap = 64ull << 20;

Result<PullResult> pull_alarms(state::Project& project, runtime::Runtime& rt, training::Predictor& predictor,
                               const PullOptions& options, lib::ProgressEmitter& progress, lib::AppHandle& app);

}  // namespace tagloom::vistary
