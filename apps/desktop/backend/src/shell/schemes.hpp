#pragma once
// What the window's two schemes answer, as plain data; the GTK side only carries it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/registry.hpp"

namespace tagloom::shell {

struct SchemeResponse {
  int status = 200;
  // Every header sent, Content-Type first: WebKit replaces all headers with this set.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;
};

// app://localhost/<path>: the embedded front end; pages carry the security policy.
SchemeResponse app_response(std::string_view path);
// tg://localhost/<kind>/<id>: images of the open project.
SchemeResponse tg_response(state::StateRegistry& states, std::string_view path);
// A failure of either scheme: 404 with the text.
SchemeResponse not_found_response(std::string text);

// The page the window opens: the development server when this build has a development side, else
// the embedded front end.
std::string start_page();
// `uri` is on the development server's origin (http, 127.0.0.1, port 1420), whatever the build.
bool on_development_server(std::string_view uri);
// `uri` is one of the window's own pages, which get the bridge: the embedded front end's, or the
// development server's when this build has a development side.
bool is_own_page(std::string_view uri);

}  // namespace tagloom::shell
