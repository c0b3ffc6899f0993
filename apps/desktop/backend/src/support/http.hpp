#pragma once
// Blocking HTTP(S) over libcurl for every client of the back end: downloads (pages into memory,
// large files to disk) and requests with a method, headers and a body that hand the status back.
// Only http and https; TLS keeps libcurl's peer and host checks. Every handle gets the same setup.
//
// Downloads: redirects only to http and https, at most 10, never from https to http; a refused
// redirect is a transport failure. Transport failures and error statuses (400 and above) before
// the body are `Message` errors with the client's text; failures while the body is read are `Io`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tagloom {

struct HttpLimits {
  std::chrono::milliseconds total{0};  // the whole request, body included; 0 = no limit
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{0};  // longest time without a byte; 0 = no limit
  // A slowest rate: fewer than `min_bytes` in a `rate_window` (counted from the request's start,
  // window after window) ends the request as stalled. 0 = no limit.
  uint64_t min_bytes = 0;
  std::chrono::milliseconds rate_window{0};
  // Looked at while the request waits or reads; true ends it as cancelled.
  std::function<bool()> cancelled{};
};

// A byte count as people read it: "512 B", "64 KB", "10 MB", "1.5 GB" (units of 1024).
std::string size_text(uint64_t n);

struct HttpHead {
  long status = 0;
  std::optional<uint64_t> length;  // Content-Length when it is a decimal number
  std::string url;                 // the address that answered
};

enum class HttpFlow { More, Stop };

// One GET. `on_head` runs once the final response head is in (also for an empty body), then
// `on_data` for each piece of the body; `Stop` ends the transfer early without an error. An
// error from either callback ends the request with that error.
Status http_stream(const std::string& url, const std::vector<std::string>& headers, const HttpLimits& limits,
                   const std::function<Status(const HttpHead&)>& on_head,
                   const std::function<Result<HttpFlow>(std::string_view)>& on_data);

inline constexpr uint64_t kHttpBodyCap = 200ull << 20;

// Why a redirect from `from` to `to` is not followed, or none when it is: only http and https,
// and never from https down to http.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to);

// The whole body (at most `cap` bytes; the rest is not read) within 300 seconds.
Result<std::string> http_get_bytes(const std::string& url, const HttpLimits& limits = {std::chrono::seconds(300)},
                                   uint64_t cap = kHttpBodyCap);
// The body as UTF-8, invalid sequences replaced by U+FFFD.
Result<std::string> http_get_text(const std::string& url, const HttpLimits& limits = {std::chrono::seconds(300)});

// (downloaded, total, bytes per second)
using DownloadProgress = std::function<void(uint64_t, uint64_t, uint64_t)>;

struct DownloadOptions {
  std::optional<std::string> sha256;  // expected digest, 64 hex digits
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds report_every{300};
};

// The target with its extension replaced by "part" (appended when it has none).
std::filesystem::path part_path(const std::filesystem::path& target);

// Streams the body to part_path(target), then renames it over the target. A failure after the
// response head keeps the ".part" and leaves the target untouched; a digest mismatch deletes the
// ".part" and fails with "文件校验不通过：{file}".
Status download_to_file(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                        const DownloadOptions& opts = {});

// ---- Requests that hand the status back ----

enum class HttpRedirects { None, Follow };  // Follow: the download rule above, for bodiless requests

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines in this order. They go to `url` only: a followed redirect drops them, so
  // a credential never travels on. A line with a control character refuses the request.
  std::vector<std::string> headers;
  // The body: from memory (kept alive by the caller, not copied), or in pieces from `read_body`,
  // which fills at most n bytes and returns how many (0 before `body_size` bytes is a failure).
  std::string_view body;
  std::function<Result<size_t>(char* to, size_t n)> read_body;
  uint64_t body_size = 0;  // of the pieces
  std::chrono::milliseconds timeout{0};  // the whole exchange: connect, send, reply; 0 = none
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  uint64_t cap = 10ull << 20;  // the most body bytes read; a longer body is a read failure
  HttpRedirects redirects = HttpRedirects::None;
};

struct HttpReply {
  long status = 0;
  std::string url;   // the address that answered
  std::string body;  // what was read, at most the cap
  // Why the body is not whole: over the cap, cut off, out of time. None when it is complete.
  std::optional<std::string> read_error;
};

// One exchange. No reply head (bad address, refused scheme, connection, TLS, time-out, a refused
// redirect) is a `Message` error "<url>: <client text>"; any status, 400 and above included, is a
// reply. A header with a control character fails before any connection, without its value.
Result<HttpReply> http_request(const HttpRequest& req);

// The origin (lower-case scheme and host, explicit port) of an http(s) address; none for others.
std::optional<std::string> http_origin(std::string_view url);

// Tests only: trust the certificates of this PEM file instead of the system's (empty: the system's).
void set_test_ca_file(const std::filesystem::path& file);

}  // namespace tagloom
