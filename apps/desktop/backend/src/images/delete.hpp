#pragma once
// Removing image rows (their annotations go with them) and tidying the files only they needed.
#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::images {

struct DeleteIds {
  std::vector<int64_t> ids;
};
struct DeleteLast {};
struct DeleteAll {};
using DeleteScope = std::variant<DeleteIds, DeleteLast, DeleteAll>;

Result<int64_t> delete_images_task(state::Project& project, const DeleteScope& scope);
// Removes a file (never a folder).
Status delete_owned_file(const std::filesystem::path& path);

}  // namespace tagloom::images
