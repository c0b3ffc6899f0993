/*
 * Looks for a render node by file name and, finding none, sets two WebKit environment variables.
 */
#include "shell/painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tagloom::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A missing or unreadable folder sets ec, which ends the loop and counts as no render node.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  return false;
}

int prefer_software_paths_without_gpu(const std::filesystem::path& dri) {
  if (has_render_node(dri)) return 0;
  int set = 0;
  for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_DMABUF_RENDERER"})
    if (!std::getenv(name) && ::setenv(name, "1", 0) == 0) ++set;
  return set;
}

}  // namespace tagloom::shell
