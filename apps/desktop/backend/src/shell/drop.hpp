#pragma once
// Files dragged onto the window reach the page as the event "drag-drop" with
// {type: "enter" | "over" | "drop" | "leave", paths, position: {x, y}}.
#include <string>
#include <string_view>
#include <vector>

namespace tagloom::shell {

inline constexpr std::string_view kDragDropEvent = "drag-drop";

// The local paths of a text/uri-list (RFC 2483): comments and non-file URIs are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view data);

}  // namespace tagloom::shell
