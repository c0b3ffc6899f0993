#pragma once
// The update check's pure parts: versions, the website's language folders, the two download
// locations and the service's reply.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::update {

using VersionTriple = std::array<uint64_t, 3>;

// Trims, drops every leading lower-case "v", cuts at the first "-", reads up to three
// dot-separated numbers; a piece that is not a plain number (or too large) reads as 0.
VersionTriple parse_version(std::string_view text);
bool is_newer(std::string_view latest, std::string_view current);

// An address on the product website moved into the language's folder ("en/..."); "zh" and
// addresses elsewhere stay as they are.
std::string localize_site_url(std::string_view url, std::string_view language);

// Whether an installer address lies in one of the maker's two download locations (byte for byte),
// and stays there: a path with a "." or ".." segment, plain or percent-encoded, could climb out.
bool is_download_url(std::string_view url);

// Builds the reply of check_update from the service's body (already UTF-8); fails with
// "检查更新失败：服务端返回的内容不对" for anything but a valid reply object.
Result<json> update_info_from_reply(std::string_view body, std::string_view current, std::string_view language);

// The query of the update request: v, os, arch, id, form-encoded in that order.
std::string update_query(std::string_view version, std::string_view arch, std::string_view device_id);

// `text` with the query and fragment of every http(s) address in it cut off: a failure names the
// address it failed on, and the update request's query carries the anonymous device id.
std::string without_queries(std::string_view text);

}  // namespace tagloom::update
