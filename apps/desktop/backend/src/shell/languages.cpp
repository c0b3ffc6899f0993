/*
 * Turns a null-terminated array of locale names into unique language tags; a null array gives an
 * empty list.
 */
#include "shell/languages.hpp"

#include <algorithm>

namespace tagloom::shell {

std::vector<std::string> locale_languages(const char* const* names) {
  std::vector<std::string> out;
  for (; names && *names; ++names) {
    std::string tag = *names;
    // Without a '.' or '@' the search gives npos and the whole name stays.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

}  // namespace tagloom::shell
