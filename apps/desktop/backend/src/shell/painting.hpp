#pragma once
// Which of WebKit's painting and compositing paths the window's pages use.
#include <filesystem>

namespace tagloom::shell {

// A GPU the web process can draw with: a DRM render node ("renderD128") under `dri`.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Without a GPU, WebKit's GPU paths run on Mesa's software rasteriser: its GPU painting makes a zoom
// frame of the editor's canvas about twice as long as processor painting does, and the DMA-BUF
// renderer composites every changed canvas through that rasteriser, two to four frames a step when
// the machine is busy. This asks for processor painting and the older renderer then
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING, WEBKIT_DISABLE_DMABUF_RENDERER, read by the web process it
// starts); each variable the user set is left as it is. Call before any thread starts: it changes
// the environment. Returns how many variables it set.
int prefer_software_paths_without_gpu(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tagloom::shell
