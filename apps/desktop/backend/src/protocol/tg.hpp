#pragma once
// The tg scheme: the page loads the open project's images by id: the original "/image/<id>", its
// screen rendition "/screen/<id>" (the original itself when it is small) and "/thumb/<id>".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::support {
class FileCache;
}

namespace tagloom::protocol {

struct TgResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// The path of a "tg://host/path?query" URI; a URI without a path gives "/".
std::string tg_request_path(std::string_view uri);
// One answer for one request path (query already removed): 200 with the bytes, or 404 with the error text.
TgResponse serve_image(const state::AppState& app, std::string_view path);
// (bytes, MIME type) of an image ("image"), its screen rendition ("screen") or its thumbnail
// ("thumb"); TIFF comes back as JPEG.
Result<std::pair<std::string, std::string>> load_image_bytes(state::Project& project, std::string_view kind,
                                                             int64_t id);
// The same for an image row already looked up.
struct ImageFileRef {
  std::string stored, hash;
  uint32_t width = 0, height = 0;  // decide whether "screen" needs a rendition
};
// `thumbs`, when given, keeps thumbnails read before in memory (checked against the file).
Result<std::pair<std::string, std::string>> load_image_file(state::Project& project, std::string_view kind,
                                                            const ImageFileRef& ref,
                                                            support::FileCache* thumbs = nullptr);
std::string guess_mime(const std::filesystem::path& path);

// Answers `path` on a bounded pool of threads and hands the response to `respond` there.
// Returns at once; a request that cannot be queued is answered at once with a 404.
void dispatch_tg_request(const state::AppState& app, std::string path, std::function<void(TgResponse)> respond);

}  // namespace tagloom::protocol
