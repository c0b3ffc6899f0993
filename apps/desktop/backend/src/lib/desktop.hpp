#pragma once
// Handing a web address or a path to the desktop: the system browser and the file manager.
#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tagloom::lib {

// Starts the user's browser on an http(s) address; returns once the program has started.
Status open_in_browser(const std::string& url);
// Shows a file selected in its folder, or opens a folder, in the file manager; returns once one
// has it. When none answers, fails with a text that names the place.
Status reveal_path(const std::filesystem::path& path);

}  // namespace tagloom::lib
