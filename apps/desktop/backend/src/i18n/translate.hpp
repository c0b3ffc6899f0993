#pragma once
// The back end's texts are Simplified Chinese in code and are their own keys; other languages
// come from dictionaries embedded in the program.
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tagloom::i18n {

using Dictionary = std::unordered_map<std::string, std::string>;

// "zh-TW" or one of the two-letter codes; anything else is "en".
std::string normalize_language(std::string_view code);
void set_language(std::string_view code);
std::string translate(std::string_view source);
std::string current_language();
Dictionary load_translations(std::string_view code);

// Replaces each {name} in one left-to-right pass; inserted values are never searched again. A
// count's noun may be written in both forms, "[[n:box|boxes]]": the first when n is "1".
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);
std::string fill(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values);
// translate + fill.
std::string tr(std::string_view source,
               std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

// The codes that have an embedded dictionary.
const std::initializer_list<std::string_view>& dictionary_codes();
}  // namespace tagloom::i18n
