#pragma once
// The web view's preferred languages, from the process's locale settings.
#include <string>
#include <vector>

namespace tagloom::shell {

// Locale names as g_get_language_names gives them ("zh_TW.UTF-8", "zh_TW", "zh", "C") become
// language tags in order ("zh-TW", "zh"): encodings and modifiers dropped, "C" and "POSIX"
// skipped, each tag once. Without them the page would see WebKit's default, not the system's.
std::vector<std::string> locale_languages(const char* const* names);

}  // namespace tagloom::shell
