#pragma once
// English prompts for text-prompt detection, suggested from common Chinese class names.
#include <optional>
#include <string>
#include <string_view>

namespace tagloom::annotations {

// Exact name first, else the longest contained name of two or more characters; none for ASCII names.
std::optional<std::string> suggest_prompt(std::string_view name);

}  // namespace tagloom::annotations
