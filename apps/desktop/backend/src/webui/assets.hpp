#pragma once
// The front end carried inside the program: its files as Brotli streams, looked up by path, and the
// security policy sent with its pages. The desktop window and the collaboration server serve from it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tagloom::webui {

struct EmbeddedFile {
  std::string_view path;        // "/index.html", "/assets/App-xxxxxxxx.js"
  std::string_view compressed;  // one Brotli stream
  std::size_t size = 0;         // bytes once decompressed
};

// The generated table, sorted by path.
std::span<const EmbeddedFile> embedded_files();
// "'sha256-…'" of every script file of the table, sorted.
std::span<const std::string_view> script_hashes();

// The configured policy of the window's pages.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: tg: http://tg.localhost; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";

// The policy of the pages the collaboration server gives members' browsers: nothing from
// elsewhere, no framing. Styles stay inline-capable: the component library writes its own.
inline constexpr std::string_view kMemberPagePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// Exact lookup in a table sorted by path.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path);

// A request path to its file: trailing "/" removed, percent-decoded, then the path, path + ".html",
// path + "/index.html" and "/index.html" in turn. Fails with "asset not found: <path>".
Result<const EmbeddedFile*> resolve_request(std::span<const EmbeddedFile> table, std::string_view request_path);

// The file's original bytes.
Result<std::string> decompress(const EmbeddedFile& file);

// The MIME type from the extension, else from the first bytes.
// "%41" becomes "A"; a malformed escape stays as written.
std::string percent_decode(std::string_view s);
std::string mime_type(std::string_view path, std::string_view head);
bool is_html(std::string_view mime);

// `policy` with every hash appended to its script-src directive (one is added when absent).
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes);
// The header value of every page the window serves.
std::string page_policy();
// The same for the collaboration server's pages.
std::string member_page_policy();
// `html` with `policy` and the "no-referrer" rule written into the page as meta tags, for a page
// whose headers may not reach the browser (a relay passes only a few). Directives a meta tag
// cannot carry (frame-ancestors, report-uri, report-to, sandbox) are left out. The tags go right
// after the charset declaration, which must stay within the page's first bytes, else right after
// <head>; a page without <head> is left as it is.
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace tagloom::webui
