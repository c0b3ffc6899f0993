/*
 * Answers the window's two schemes with plain status, headers and body, and decides which URIs are
 * its own pages. An app request is resolved to an embedded file, decompressed, given a type and,
 * for HTML, the page policy; a failure to resolve or decompress becomes a 404 carrying the cause.
 * A tg request goes to the image server if its header existed at build time, else it always ends
 * in a 404.
 */
#include "shell/schemes.hpp"

#include <glib.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "state/app_state.hpp"
#include "webui/assets.hpp"
#include "webui/front_end.hpp"
#if __has_include("protocol/tg.hpp")
#include "protocol/tg.hpp"
#define TAGLOOM_HAS_TG_SERVER 1
#endif

namespace tagloom::shell {

// Names match whatever their case and the first match wins; an absent header gives an empty
// string, just like one with an empty value.
std::string SchemeResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

SchemeResponse not_found_response(std::string text) {
  SchemeResponse r;
  r.status = 404;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

std::string start_page() {
  if (webui::development_front_end()) return std::string(webui::kDevServerUrl);
  return "app://localhost/";
}

// Compares parsed parts, since a plain prefix test for port 1420 would also accept port 14200.
// Text that does not parse as a URI is not ours.
bool on_development_server(std::string_view uri) {
  GUri* u = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  bool ours = scheme && g_ascii_strcasecmp(scheme, "http") == 0 && host && webui::kDevServerHost == host &&
              g_uri_get_port(u) == webui::kDevServerPort;
  // Scheme and host point into the parsed URI, so it is released only after the comparison.
  g_uri_unref(u);
  return ours;
}

bool is_own_page(std::string_view uri) {
  if (uri.starts_with("app://localhost/")) return true;
  return webui::development_front_end() && on_development_server(uri);
}

SchemeResponse app_response(std::string_view path) {
  auto file = webui::resolve_request(webui::front_end_files(), path);
  if (!file) return not_found_response(file.error().cause);
  auto bytes = webui::decompress(**file);
  if (!bytes) return not_found_response(bytes.error().cause);
  SchemeResponse r;
  std::string mime = webui::mime_type((*file)->path, std::string_view(*bytes).substr(0, 64));
  // Tested on the bare type, before the charset is appended below.
  bool html = webui::is_html(mime);
  if (mime.starts_with("text/") || mime == "application/json") mime += "; charset=utf-8";
  r.headers.emplace_back("Content-Type", mime);
  if (html) r.headers.emplace_back("Content-Security-Policy", webui::page_policy());
  r.body = std::move(*bytes);
  return r;
}

#ifdef TAGLOOM_HAS_TG_SERVER
SchemeResponse tg_response(state::StateRegistry& states, std::string_view path) {
#ifdef TAGLOOM_TEST_BUILD
  // Test builds: TAGLOOM_TEST_SLOW_ORIGINALS_MS=N answers every original picture N ms late, so a
  // test sees whether the editor waits for one.
  if (const char* ms = std::getenv("TAGLOOM_TEST_SLOW_ORIGINALS_MS"); ms && std::atoi(ms) > 0) {
    std::string_view p = path;
    while (p.starts_with('/')) p.remove_prefix(1);
    if (p.starts_with("image/")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
#endif
  auto r = protocol::serve_image(states.get<state::AppState>(), path);
  return SchemeResponse{r.status, std::move(r.headers), std::move(r.body)};
}
#else
// Without the image catalogue every request gets the failure it would give first: no open project.
SchemeResponse tg_response(state::StateRegistry& states, std::string_view) {
  auto project = state::require_project(states.get<state::AppState>());
  if (!project) return not_found_response(format_error(project.error()));
  return not_found_response(format_error(AppError::framework("image serving is not available in this build")));
}
#endif

}  // namespace tagloom::shell
