/*
 * Escapes text for mark-up by copying the runs between special characters whole and putting an
 * entity in place of each special one.
 */
#include "support/html.hpp"

namespace tagloom {

void escape_html_append(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      default: continue;
    }
    out.append(text.substr(from, i - from));
    out += entity;
    from = i + 1;
  }
  // The tail after the last entity, or the whole text when nothing needed escaping.
  out.append(text.substr(from));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_html_append(out, text);
  return out;
}

}  // namespace tagloom
