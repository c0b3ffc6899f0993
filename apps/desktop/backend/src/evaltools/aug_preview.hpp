#pragma once
// The training augmentations drawn by the worker on a few of the project's labelled images.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

inline constexpr int64_t kAugPreviewImages = 4;
inline constexpr int kAugPreviewVariants = 2;

// A "preview" with a text `img` adds it as a data URL; everything else is ignored.
void on_augpreview_message(const json& message, std::vector<std::string>& out);

// Up to four random labelled images with their regions, rendered by the worker's "augpreview";
// the job file is .cache/augpreview.json of the project.
Result<std::vector<std::string>> run_aug_preview(state::Project& project, const runtime::Runtime& rt, const json& aug,
                                                 uint32_t img_size);

}  // namespace tagloom::evaltools
