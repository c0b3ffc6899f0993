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

}  // namespace tagloom::shell
