#pragma once
// Where the front end comes from. A release build serves only what it embeds. A development build
// (CMake option TAGLOOM_DEV_FRONTEND) embeds nothing: its window loads the development server, and
// the collaboration server gives members' browsers the front end's build output in the source tree.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webui/assets.hpp"

namespace tagloom::webui {

// The development server (`npm run dev` in apps/desktop/ui): loopback only, a fixed port.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kDevServerHost = "127.0.0.1";
inline constexpr int kDevServerPort = 1420;

// The development side of this build, or none (release builds).
struct DevelopmentFrontEnd {
  std::filesystem::path folder;  // the web client's development folder
};
const DevelopmentFrontEnd* development_front_end();

// Test programs only, before any other thread starts: turns the development side on, with
// `folder` as the web client's development folder.
void use_development_front_end(std::filesystem::path folder);

// The embedded files; none while the development side is on.
std::span<const EmbeddedFile> front_end_files();

struct ClientFile {
  std::string bytes;
  std::string type;
};

// Content type of a file read from the development folder: by the text after the last "." of its
// path, compared exactly (so "JS" is not "js").
std::string_view development_content_type(std::string_view path);

// The web client's file for `name`, a request path without its leading "/" and as it arrived (no
// escapes decoded): from `table` with its page fallbacks; when that has nothing, from
// `dev_folder` (if given and it holds an index.html), whose index.html stands in for a missing
// file or a folder. A name with ".." anywhere, an absolute one, or one whose file is reached
// through a link that leaves the folder gets nothing.
std::optional<ClientFile> read_client_file(std::span<const EmbeddedFile> table,
                                           const std::filesystem::path* dev_folder, std::string_view name);

}  // namespace tagloom::webui
