#pragma once
// A project folder described without opening it: counts and a cover thumbnail.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_strict.hpp"

namespace tagloom::images {

struct ProjectSummary {
  int64_t images = 0;
  int64_t labeled = 0;
  int64_t runs = 0;
  std::optional<std::string> cover;  // data URL of the cover thumbnail
};

// None when the folder's database cannot be opened for reading. Creates and changes nothing.
std::optional<ProjectSummary> project_summary(const std::filesystem::path& folder);
json summary_to_json(const std::optional<ProjectSummary>& s);

// True for 32 lower-case hexadecimal digits: the form a content hash is stored in.
bool is_content_hash(std::string_view hash);

}  // namespace tagloom::images
