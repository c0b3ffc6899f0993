#include "shell/painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tagloom::shell {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  return false;
}

bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dri) {
  constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (std::getenv(kCpuPainting) || has_render_node(dri)) return false;
  return ::setenv(kCpuPainting, "1", 0) == 0;
}

}  // namespace tagloom::shell
