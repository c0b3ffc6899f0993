#pragma once
// Which of WebKit's two painting paths the window's pages use.
#include <filesystem>

namespace tagloom::shell {

// A GPU the web process can draw with: a DRM render node ("renderD128") under `dri`.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Without a GPU, WebKit's GPU painting runs on Mesa's software rasteriser, and a frame of the
// editor's canvas while zooming takes about twice as long as with WebKit's processor painting; this
// asks for the latter then (WEBKIT_SKIA_ENABLE_CPU_RENDERING, read by the web process it starts). A value
// the user set is left as it is. Call before any thread starts: it changes the environment.
// Returns whether processor painting was asked for.
bool prefer_cpu_painting_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tagloom::shell
