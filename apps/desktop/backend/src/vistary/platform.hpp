#pragma once
// The request layer of every call to the 澄眺 (Vistary) platform: which API root and key a call
// uses, JSON requests with fixed headers and time-outs, replies read as JSON, and each failure
// turned into one text in the user's language. Blocking; reads the settings afresh each call.
//
// The key goes only to the platform: callers send it to base + route, pictures on another origin
// are fetched without it, and it never follows a redirect (JSON routes follow none at all).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/json_strict.hpp"

namespace tagloom::vistary {

struct PlatformCredentials {
  std::string base;  // the API root, never ending in "/"
  std::string key;   // trimmed, never empty
};

// `aiUrl` trimmed, else the built-in root; every trailing "/" removed. Never fails.
std::string platform_base_url(const std::filesystem::path& settings_dir);
// The key (checked first) and the root, or the no-key text. A key with a control character is
// refused here, so it never reaches a header.
Result<PlatformCredentials> require_api_key(const std::filesystem::path& settings_dir);

// "Authorization: Bearer <key>".
std::string bearer_header(const std::string& key);
// The key's header for `url` when its origin is the base's; none for any other origin.
std::optional<std::string> key_header_for(const std::string& url, const PlatformCredentials& creds);

// The route time-outs, capped by set_platform_time_limit (tests).
std::chrono::milliseconds platform_timeout(std::chrono::seconds route);
// Tests only: no platform time-out is longer than this (0: the routes' own).
void set_platform_time_limit(std::chrono::milliseconds cap);

// GET (30 s), POST and PUT (compact JSON body; 120 s and 60 s) with the key.
Result<json> get_platform_json(const std::string& url, const std::string& key);
Result<json> post_platform_json(const std::string& url, const std::string& key, const json& body);
Result<json> put_platform_json(const std::string& url, const std::string& key, const json& body);

// One platform exchange as built by the caller: the route's time-out applied, no redirect followed,
// error bodies capped at 10 MiB.
Result<HttpReply> send_platform(HttpRequest req, std::chrono::seconds route);
// A reply below 400 read as JSON, anything else mapped to its text.
Result<json> platform_reply_json(const Result<HttpReply>& outcome);

// The whole body as one JSON document (any type), or the read / not-JSON texts.
Result<json> read_platform_json(const HttpReply& reply);
// The text of a transport failure or of a reply of status 400 and above. The error keeps the
// reply's status in `http_status`.
AppError map_platform_error(const Result<HttpReply>& outcome);

}  // namespace tagloom::vistary
