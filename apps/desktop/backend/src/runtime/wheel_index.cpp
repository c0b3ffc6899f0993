/*
 * Reads torch versions out of wheel index pages and builds the matching wheel names and addresses.
 * pick_torch_wheel searches the page as plain text, without parsing HTML, and orders its finds
 * through version_key, which torchvision_version_for uses as well. The names built here follow the
 * same pattern as the search, so a version it returns can be turned straight back into a file
 * name. There is no shared state apart from the site table read for the base addresses.
 */
#include "runtime/wheel_index.hpp"

#include <algorithm>

#include "runtime/sites.hpp"

namespace tagloom::runtime {

namespace {
// Works in one pass into a new string, so inserted text is not searched again. `from` must not be
// empty, or the search would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  s = std::move(out);
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

std::vector<std::string> pick_torch_wheel(std::string_view page, std::string_view variant) {
  std::string text(page);
  // The HTML entity and both percent forms become a plain "+", so one suffix matches link targets
  // and link texts alike.
  replace_all(text, "&#43;", "+");
  replace_all(text, "%2B", "+");
  replace_all(text, "%2b", "+");
  const std::string prefix = "torch-";
  // The hyphen after the variant makes the match exact: looking for "cu12" does not accept a
  // "+cu121-cp311" wheel.
  const std::string suffix = "+" + std::string(variant) + "-cp311-cp311-" + kWheelPlatform + ".whl";
  std::vector<std::string> found;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    size_t start = at + prefix.size();
    // Moved past the prefix before any test, so the `continue` below cannot find the same place
    // again.
    at = start;
    // The version ends at the first "+": anything but digits and dots before it means this
    // occurrence names something else, and searching for the suffix beyond that "+" could
    // only find another file's.
    size_t end = start;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end == start || text.compare(end, suffix.size(), suffix) != 0) continue;
    found.emplace_back(text, start, end - start);
  }
  // Compares numbers, not text: 2.9.1 sorts before 2.10.0. Sorting also brings repeats of one
  // version together, which unique needs, since a wheel can be named in both its link target and
  // its link text.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return version_key(a) < version_key(b); });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// "2.7.1" gives {2, 7, 1}, "2.x" gives {2, 0}, and an empty text gives {0}. The key therefore has
// at least one element.
std::vector<uint32_t> version_key(std::string_view version) {
  std::vector<uint32_t> key;
  size_t at = 0;
  for (;;) {
    size_t dot = version.find('.', at);
    std::string_view piece = version.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    uint64_t v = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Tested after each digit, so v stays far below the 64-bit limit however long the piece is.
      if (v > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    key.push_back(ok ? static_cast<uint32_t>(v) : 0);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return key;
}

std::string torchvision_version_for(std::string_view torch_version) {
  auto k = version_key(torch_version);
  // The major number plays no part. For 2.7.1 the minor is 7 + 15 = 22 and the patch stays 1.
  // Widening to 64 bits first keeps the largest 32-bit piece from wrapping in the addition.
  uint64_t minor = k.size() >= 2 ? static_cast<uint64_t>(k[1]) + 15 : 15;
  uint32_t patch = k.size() >= 3 ? k[2] : 0;
  return "0." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string wheel_file_name(std::string_view package, std::string_view version, std::string_view variant) {
  return std::string(package) + "-" + std::string(version) + "+" + std::string(variant) + "-cp311-cp311-" +
         kWheelPlatform + ".whl";
}

std::string wheel_address_name(std::string_view package, std::string_view version, std::string_view variant) {
  return std::string(package) + "-" + std::string(version) + "%2B" + std::string(variant) + "-cp311-cp311-" +
         kWheelPlatform + ".whl";
}

std::string official_variant_base(std::string_view variant) { return site(Site::torchIndex) + "/whl/" + std::string(variant); }
std::string mirror_variant_base(std::string_view variant) {
  return site(Site::torchMirror) + "/pytorch-wheels/" + std::string(variant);
}

bool is_safe_variant(std::string_view v) {
  // Starting with a letter or digit rules out ".." as a path part and a leading "-" that a command
  // line would read as an option.
  if (v.empty() || v.size() > 32 || !is_letter_or_digit(v[0])) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return is_letter_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace tagloom::runtime
