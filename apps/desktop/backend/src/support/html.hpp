#pragma once
// Text made safe for mark-up: HTML pages and XML files alike.
#include <string>
#include <string_view>

namespace tagloom {

// &, <, > and " as entities, so the text stays text between tags and inside double-quoted
// attributes; the single quote and every other byte pass unchanged.
std::string escape_html(std::string_view text);
// The same, appended to `out`.
void escape_html_append(std::string& out, std::string_view text);

}  // namespace tagloom
