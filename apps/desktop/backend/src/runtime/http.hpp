#pragma once
// Blocking HTTP(S) GETs for the downloads of the runtime: pages into memory, large files to disk.
// Redirects: only http and https, at most 10, never from https to http; a refused redirect is a
// transport failure. Transport failures and error statuses (400 and above) before the body are
// `Message` errors with the client's text; failures while the body is read are `Io` errors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tagloom::runtime {

struct HttpLimits {
  std::chrono::milliseconds total{0};  // the whole request, body included; 0 = no limit
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{0};  // longest time without a byte; 0 = no limit
};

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

}  // namespace tagloom::runtime
