// The tg scheme's paths: any URI the page asks for gets a 200 with an image of the open project
// or a 404, never anything from outside the project.
#include <cstdint>

#include "fuzz_check.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"
#include "protocol/tg.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

// A 1 × 1 PNG.
constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                  0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                                  0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                                  0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// One project with one picture, open for the whole run.
state::AppState& app() {
  static state::AppState* state = [] {
    auto* s = new state::AppState;
    fs::path root = fuzz::fresh_dir("tg");
    s->project = images::create_project_dir(root, "p", "detect").value();
    fs::path pic = root / "in" / "a.png";
    fs::create_directories(pic.parent_path());
    FILE* f = std::fopen(pic.c_str(), "wb");
    std::fwrite(kPng, 1, sizeof kPng, f);
    std::fclose(f);
    FUZZ_CHECK(images::add_image_files(*s->project, {pic}, true, std::nullopt, {}).has_value());
    return s;
  }();
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  std::string path = protocol::tg_request_path(uri);
  if (uri.find("://") != std::string_view::npos) FUZZ_CHECK(path.starts_with('/'));
  FUZZ_CHECK(path.find_first_of("?#") == std::string::npos);
  auto r = protocol::serve_image(app(), path);
  FUZZ_CHECK(r.status == 200 || r.status == 404);
  if (r.status == 200) {
    // Only the one picture exists: its original, its screen rendition or its thumbnail.
    FUZZ_CHECK(!r.body.empty());
    // Leading and trailing slashes are not part of the address.
    std::string_view kind = path;
    while (kind.starts_with('/')) kind.remove_prefix(1);
    FUZZ_CHECK(kind.starts_with("image/") || kind.starts_with("screen/") || kind.starts_with("thumb/"));
  }
  return 0;
}
