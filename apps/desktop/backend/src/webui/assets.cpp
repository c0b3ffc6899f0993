/*
 * A request path is matched to an entry of the sorted table, its Brotli stream is unpacked, and a
 * MIME type is chosen from the name or the first bytes. A second group of functions prepares the
 * content security policy: script hashes are merged into it, and it can be written into the page
 * itself as a meta tag. The functions keep no state of their own, and a lookup returns a pointer
 * into the caller's table.
 */
#include "webui/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tagloom::webui {

namespace {

// Looks at the last path segment only, so "/v1.2/readme" has no extension, nor has a dot file such
// as "/.env". "/assets/App.JS" gives "js".
std::string lower_ext(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

namespace {
// Gives -1 for a character that is no hex digit, which the decoder takes as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A malformed escape stays as written.
std::string percent_decode(std::string_view s) {
  // Decodes once, without rescanning the output: "%2541" becomes "%41", not "A".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so "%4" at the end of the text is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}


// The binary search needs the table in the byte order of string_view's "<"; in another order,
// existing files would be missed. The result points into the table and lives as long as its
// storage.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

Result<const EmbeddedFile*> resolve_request(std::span<const EmbeddedFile> table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Removed before decoding, so an escaped slash ("%2F") at the end is kept. "/" becomes empty and
  // then "/index.html".
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // For "/docs/" this tries "/docs", "/docs.html", "/docs/index.html" and "/index.html". Because
  // of the last one, an unknown path gets the main page, and the lookup fails only if the table
  // has no "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
    if (const EmbeddedFile* f = find_file(table, candidate)) return f;
  return fail(AppError::framework("asset not found: " + path));
}

Result<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room available and comes out as the bytes written. A stream that is longer or
  // shorter than the recorded size is therefore refused.
  size_t n = out.size();
  auto rc = BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != file.size)
    return fail(AppError::framework("embedded file is damaged: " + std::string(file.path)));
  return out;
}

std::string mime_type(std::string_view path, std::string_view head) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kByExt{{
      {"html", "text/html"},       {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"ico", "image/x-icon"},     {"woff2", "font/woff2"},       {"woff", "font/woff"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  }};
  // A known extension wins over the content; the first bytes matter only when the extension is
  // absent or not in the list.
  auto ext = lower_ext(path);
  for (auto& [e, m] : kByExt)
    if (e == ext) return std::string(m);
  // Only the head is lowercased, so the prefixes passed in must already be in lower case. That is
  // why the PNG signature is written with "png".
  auto starts = [&](std::string_view p) {
    if (head.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(head[i])) != static_cast<unsigned char>(p[i])) return false;
    return true;
  };
  if (starts("<!doctype html") || starts("<html")) return "text/html";
  if (starts("\x89png")) return "image/png";
  return "application/octet-stream";
}

// A prefix test, so "text/html; charset=utf-8" counts too.
bool is_html(std::string_view mime) { return mime.starts_with("text/html"); }

// Goes through the directives between semicolons and extends the first match. "script-src 'self';
// object-src 'none'" with one hash becomes "script-src 'self' 'sha256-…'; object-src 'none'".
std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string extra;
  for (auto h : hashes) {
    extra += ' ';
    extra += h;
  }
  std::string out(policy);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find(';', pos);
    if (end == std::string::npos) end = out.size();
    size_t b = out.find_first_not_of(' ', pos);
    // The b < end test skips a directive of nothing but spaces, and also the case where no further
    // character is found.
    if (b < end && std::string_view(out).substr(b, end - b).starts_with("script-src")) {
      size_t e = end;
      while (e > b && out[e - 1] == ' ') --e;
      out.insert(e, extra);
      return out;
    }
    pos = end + 1;
  }
  // No directive matched, so one is appended; an empty policy gets no leading separator.
  if (!out.empty()) out += "; ";
  return out + "script-src 'self'" + extra;
}

std::string page_policy() { return policy_with_hashes(kContentSecurityPolicy, script_hashes()); }

std::string member_page_policy() { return policy_with_hashes(kMemberPagePolicy, script_hashes()); }

namespace {

// `what` must be in lower case, as only the text is folded. Adding the length to i, rather than
// subtracting it from the text's size, avoids an unsigned wrap when the text is shorter.
size_t find_nocase(std::string_view text, std::string_view what, size_t from = 0) {
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < what.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(what[k]);
    if (same) return i;
  }
  return std::string_view::npos;
}

// For a value in double quotes: the single quotes of a policy, as in 'self', can stay as they are.
std::string attribute_text(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  size_t head = find_nocase(html, "<head");
  if (head == std::string_view::npos) return std::string(html);
  size_t head_end = html.find('>', head);
  if (head_end == std::string_view::npos) return std::string(html);
  size_t at = head_end + 1;
  // Bounds the charset search to the head. When no closing tag is found this is npos, and a
  // charset declaration found anywhere after the opening tag is accepted.
  size_t close = find_nocase(html, "</head", at);
  if (size_t charset = find_nocase(html, "<meta charset", at); charset != std::string_view::npos && charset < close)
    if (size_t end = html.find('>', charset); end != std::string_view::npos) at = end + 1;
  std::string kept;
  for (size_t pos = 0; pos < policy.size();) {
    size_t semi = policy.find(';', pos);
    std::string_view d = policy.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    pos = semi == std::string_view::npos ? policy.size() : semi + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    // Under kMemberPagePolicy this drops "frame-ancestors 'none'", so the ban on framing rests on
    // the response header alone.
    if (d.empty() || d.starts_with("frame-ancestors") || d.starts_with("report-uri") || d.starts_with("report-to") ||
        d.starts_with("sandbox"))
      continue;
    if (!kept.empty()) kept += "; ";
    kept += d;
  }
  // A policy in a meta tag governs only what follows it, so it is inserted ahead of the rest of
  // the head, scripts included.
  std::string out(html.substr(0, at));
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(kept) + "\">";
  out += "<meta name=\"referrer\" content=\"no-referrer\">";
  out += html.substr(at);
  return out;
}

}  // namespace tagloom::webui
