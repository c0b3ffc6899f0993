#pragma once
// Masking faces, licence plates and chosen labels' regions in exported copies of images.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/command_runner.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

struct Anonymize {
  std::vector<int64_t> labels;
  bool faces = false;
  bool plates = false;
  std::string mode = "mosaic";
  bool operator==(const Anonymize&) const = default;
};

// Null gives none; an object (keys in any order, defaults for absent ones) or an array of at
// most four elements in field order gives options; anything else is refused with the reason.
std::expected<std::optional<Anonymize>, std::string> parse_anonymize_options(const json& v);

using Region = std::array<double, 4>;  // x, y, w, h in image pixels
// The label regions of each image id, already limited to the chosen classes.
using ImageRegions = std::unordered_map<int64_t, std::vector<Region>>;

// The rectangle covering one stored annotation; none for shapes without one.
std::optional<Region> annotation_region(std::string_view type, std::string_view data_json);

using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Reacts to one worker message of the masking job: "progress" and "log"; the rest is ignored.
void on_anonymize_message(const json& msg, uint64_t total, const runtime::LogFn& log, const ProgressFn& progress);

// Masks the listed copies in place through the worker's "anonymize" job. Each pair names a copy
// and the project image whose annotations give its label regions. The project is only read.
// `regions`, when given, replaces the project's annotations as the source of label regions.
Status anonymize_images(state::Project& project, const runtime::Runtime& rt,
                        const std::vector<std::pair<std::filesystem::path, int64_t>>& files, const Anonymize& options,
                        const runtime::LogFn& log, const ProgressFn& progress,
                        const ImageRegions* regions = nullptr);

}  // namespace tagloom::evaltools

namespace tagloom::support {
template <>
struct ArgDecode<evaltools::Anonymize> {
  static std::expected<evaltools::Anonymize, std::string> decode(const json& v) {
    auto r = evaltools::parse_anonymize_options(v);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(invalid_type(v, "struct Anonymize"));
    return std::move(**r);
  }
};
}  // namespace tagloom::support
