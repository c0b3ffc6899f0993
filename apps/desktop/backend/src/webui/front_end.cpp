/*
 * A client file is looked up in the embedded table first and, failing that, in a development
 * folder if the caller gives one. One process-wide optional says whether the development side is
 * on; while it is, the embedded table is reported as empty, so lookups in it fail and move on to
 * the folder. Files from the folder are checked by their real location, after links are resolved.
 */
#include "webui/front_end.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "front_end_build.hpp"

namespace tagloom::webui {

namespace fs = std::filesystem;

namespace {

// Returns a reference to the one static value, so a later assignment is seen by every caller. No
// lock guards such an assignment.
std::optional<DevelopmentFrontEnd>& development_side() {
#if TAGLOOM_DEV_FRONTEND
  static std::optional<DevelopmentFrontEnd> side{DevelopmentFrontEnd{fs::path(TAGLOOM_DEV_FOLDER)}};
#else
  static std::optional<DevelopmentFrontEnd> side;
#endif
  return side;
}

// `p` lies inside `folder` (both canonical), or is it.
bool inside(const fs::path& p, const fs::path& folder) {
  // Compares whole path components: "/a/b" against "/a" gives "b", and the folder itself gives
  // ".". "/ab" against "/a" gives "../ab" and is refused, where a plain text prefix would match.
  auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Nothing means the file could not be read; an empty file gives an empty string.
std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<ClientFile> from_development_folder(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  const fs::path index = folder / "index.html";
  // Without an index.html the folder serves nothing at all, even if the wanted file exists.
  if (!fs::exists(index, ec)) return std::nullopt;
  // Matches the two dots anywhere, so a harmless "a..b.js" is refused as well.
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  const fs::path rel(name);
  // Joining an absolute path to the folder would discard the folder, so such names stop here.
  if (rel.is_absolute() || rel.has_root_path()) return std::nullopt;
  // The root is resolved as well; otherwise a folder that is itself reached through a link would
  // seem not to contain its own files.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Links are followed, but only to what stays inside the folder; that holds for the stand-in
  // index.html too.
  auto within = [&](const fs::path& p) -> std::optional<fs::path> {
    std::error_code e;
    fs::path real = fs::canonical(p, e);
    if (e || !inside(real, root)) return std::nullopt;
    return real;
  };
  fs::path chosen;
  const fs::path joined = folder / rel;
  if (fs::exists(joined, ec)) {
    auto real = within(joined);
    // A file that exists but leads outside gets nothing, rather than falling back to the page.
    if (!real) return std::nullopt;
    // A folder leaves `chosen` empty and so gets index.html below, like a missing name.
    if (fs::is_regular_file(*real, ec)) chosen = *real;
  }
  if (chosen.empty()) {
    auto real = within(index);
    if (!real) return std::nullopt;
    chosen = *real;
  }
  auto bytes = read_whole(chosen);
  if (!bytes) return std::nullopt;
  // The type follows the resolved path, so for a link the target's extension decides.
  return ClientFile{std::move(*bytes), std::string(development_content_type(chosen.native()))};
}

}  // namespace

// The pointer refers to the shared static value and is null when the development side is off.
const DevelopmentFrontEnd* development_front_end() {
  auto& side = development_side();
  return side ? &*side : nullptr;
}

void use_development_front_end(fs::path folder) { development_side() = DevelopmentFrontEnd{std::move(folder)}; }

std::span<const EmbeddedFile> front_end_files() {
  if (development_front_end()) return {};
  return embedded_files();
}

// TypeScript and JSX names are labelled as JavaScript. A dot in a folder name does no harm:
// "/a.b/file" yields "b/file", which matches no entry.
std::string_view development_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},  {"ts", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"jsx", "text/javascript; charset=utf-8"},
      {"tsx", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},      {"json", "application/json"},
      {"svg", "image/svg+xml"},                  {"png", "image/png"},
      {"jpg", "image/jpeg"},                     {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},                   {"woff", "font/woff"},
      {"woff2", "font/woff2"},                   {"ttf", "font/ttf"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = path.substr(dot + 1);
    for (auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<ClientFile> read_client_file(std::span<const EmbeddedFile> table, const fs::path* dev_folder,
                                           std::string_view name) {
  std::string wanted = name.empty() ? std::string("index.html") : std::string(name);
  // The lookup's own fallbacks end at "/index.html", so a name without an extension gets the page
  // whenever one is embedded.
  if (auto f = resolve_request(table, "/" + wanted)) {
    // A damaged embedded file ends the lookup; the folder is not tried in its place.
    auto bytes = decompress(**f);
    if (!bytes) return std::nullopt;
    // The type is worked out before the bytes are moved, as it may depend on the first 512 of
    // them.
    std::string type = mime_type((*f)->path, std::string_view(*bytes).substr(0, 512));
    return ClientFile{std::move(*bytes), std::move(type)};
  }
  // Reached only when the table has neither the file nor a page to stand in for it.
  if (!dev_folder) return std::nullopt;
  return from_development_folder(*dev_folder, wanted);
}

}  // namespace tagloom::webui
