#include "shell/drop.hpp"

#include <glib.h>

namespace tagloom::shell {

std::vector<std::string> paths_from_uri_list(std::string_view data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string line(data.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only local files: a remote or page URI has no path the back end could import.
    g_autofree char* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (path) out.emplace_back(path);
  }
  return out;
}

}  // namespace tagloom::shell
