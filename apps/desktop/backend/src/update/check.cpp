/*
 * Works out what an update check sends and what its reply means, without doing any network access
 * itself. update_query encodes the request, and update_info_from_reply checks the reply's types,
 * compares versions through parse_version and passes the addresses through localize_site_url and
 * is_download_url. A reply of the wrong shape fails as a whole, while absent members fall back to
 * empty text or the current version. without_queries stands apart and shortens the addresses
 * inside a message.
 */
#include "update/check.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include "i18n/translate.hpp"
#include "support/unicode.hpp"
#include "update/settings.hpp"

namespace tagloom::update {

namespace {

uint64_t read_piece(std::string_view p) {
  p = trim_unicode(p);
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty()) return 0;
  // Checked up front because from_chars stops quietly at the first other character and would read
  // "1a" as 1; here it reads as 0. One leading plus is accepted, so "+5" is 5.
  for (char c : p)
    if (c < '0' || c > '9') return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A byte that is not valid UTF-8 is copied unchanged and stepped over singly, which keeps the
    // loop moving and picks up again at the next valid character.
    if (n <= 0) {
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += static_cast<size_t>(n);
  }
  return out;
}

void form_encode(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would make `c >> 4` a negative index into `hex`.
  // Multi-byte characters come out as one %XX per byte, and "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// The value of a hex digit in either case, or -1, which is_download_url takes as "not an escape".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A member of the reply: absent (missing or null), a string, or of the wrong type.
enum class Member { Absent, Text, Bad };
Member member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Member::Absent;
  return it->is_string() ? Member::Text : Member::Bad;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  VersionTriple t{0, 0, 0};
  std::string_view s = trim_unicode(text);
  while (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('-'));
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    t[i] = read_piece(s.substr(0, dot));
    // Pieces that are not there keep their 0, so "1.2" equals "1.2.0"; a fourth piece is ignored.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return t;
}

// Arrays compare piece by piece as numbers, so 1.10.0 is newer than 1.9.9. With the part after "-"
// cut, "1.2.0-beta" and "1.2.0" are equal and neither is newer.
bool is_newer(std::string_view latest, std::string_view current) { return parse_version(latest) > parse_version(current); }

std::string localize_site_url(std::string_view url, std::string_view language) {
  const std::string& site = update_settings().maker_site;
  if (!url.starts_with(site) || language == "zh") return std::string(url);
  std::string_view rest = url.substr(site.size());
  // An address already in the language's folder is left alone, so a second call does not add the
  // folder again.
  if (rest.starts_with(std::string(language) + "/")) return std::string(url);
  // Nothing is put between site and folder, so maker_site has to end in a slash.
  return site + std::string(language) + "/" + std::string(rest);
}

bool is_download_url(std::string_view url) {
  if (!url.starts_with(site_download_prefix()) && !url.starts_with(update_settings().release_download)) return false;
  // The path, decoded once as a server would; a backslash separates too for some of them.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after the percent sign; otherwise `lo` is -1 and the sign is
    // kept as it stands. "%2e%2E" decodes to "..", which the segment test below rejects.
    int hi = i + 2 < path.size() ? hex_digit(path[i + 1]) : -1, lo = hi >= 0 ? hex_digit(path[i + 2]) : -1;
    if (path[i] == '%' && lo >= 0) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, end);
    // The whole address is split, not just its path; the scheme and the empty piece between the
    // two slashes pass as ordinary segments.
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

Result<json> update_info_from_reply(std::string_view body, std::string_view current, std::string_view language) {
  auto bad = [] { return fail(AppError::message(i18n::translate("检查更新失败：服务端返回的内容不对"))); };
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return bad();
  const json& r = *parsed;
  // A member of the wrong type rejects the reply, whereas a missing or null one is let through and
  // read as empty by text_of.
  for (const char* k : {"latest", "url", "notes"})
    if (member(r, k) == Member::Bad) return bad();
  const json* download = nullptr;
  if (auto it = r.find("download"); it != r.end() && !it->is_null()) {
    if (!it->is_object()) return bad();
    for (const char* k : {"url", "sha256"})
      if (member(*it, k) == Member::Bad) return bad();
    download = &*it;
  }
  auto text_of = [](const json& obj, const char* k) -> std::string {
    // The type is tested first because operator[] on a const object must not be given a key it
    // lacks.
    return member(obj, k) == Member::Text ? obj[k].get<std::string>() : std::string();
  };
  std::string latest = text_of(r, "latest");
  // Without a version in the reply the current one stands in, so "newer" comes out false.
  if (trim_unicode(latest).empty()) latest = std::string(current);
  std::string download_url = download ? text_of(*download, "url") : "";
  std::string sha = download ? unicode_lower(text_of(*download, "sha256")) : "";
  json info;
  info["current"] = std::string(current);
  info["latest"] = latest;
  info["newer"] = is_newer(latest, current);
  info["url"] = localize_site_url(text_of(r, "url"), language);
  info["notes"] = text_of(r, "notes");
  // An address outside the download locations is blanked, but the rest of the reply is still
  // delivered.
  info["downloadUrl"] = is_download_url(download_url) ? download_url : "";
  info["sha256"] = sha;
  return info;
}

std::string update_query(std::string_view version, std::string_view arch, std::string_view device_id) {
  std::string q = "v=";
  form_encode(q, version);
  q += "&os=linux&arch=";
  form_encode(q, arch);
  q += "&id=";
  form_encode(q, device_id);
  return q;
}

std::string without_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    size_t http = text.find("http://", from), https = text.find("https://", from);
    // npos is the largest size_t, so min picks the nearer address, and gives npos when neither
    // scheme is found.
    size_t at = std::min(http, https);
    if (at == std::string_view::npos) break;
    // An address runs to the next blank; the punctuation a message puts after it is not its own.
    size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    // In "(ADDRESS?v=1): timed out" the word ends after the colon; stepping back over "):" leaves
    // the address ending at "v=1".
    size_t own = end;
    while (own > at && std::string_view(":),.;'\"").find(text[own - 1]) != std::string_view::npos) --own;
    size_t cut = text.substr(at, own - at).find_first_of("?#");
    if (cut == std::string_view::npos) {
      out.append(text.substr(from, end - from));
    } else {
      // `cut` counts from `at`. The text goes out up to the "?" or "#", and the punctuation set
      // aside above follows, so the example becomes "(ADDRESS): timed out".
      out.append(text.substr(from, at + cut - from));
      out.append(text.substr(own, end - own));
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace tagloom::update
