#pragma once
// One page of the open project's images, filtered by status.
#include <cstdint>
#include <optional>
#include <string>

#include "state/project.hpp"
#include "support/json_strict.hpp"

namespace tagloom::images {

inline constexpr uint32_t kMaxPage = 1000;

// The last component of a stored path; "/" and "\" both separate.
std::string stored_file_name(const std::string& stored);
// {total, items:[{id,name,width,height,status,split}]}; null, "" and "all" mean every status.
Result<json> list_images(state::Project& project, const std::optional<std::string>& status, uint32_t offset,
                         uint32_t limit);

}  // namespace tagloom::images
