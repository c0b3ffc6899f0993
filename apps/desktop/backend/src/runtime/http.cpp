/*
 * Runs blocking GETs over libcurl on one streaming core, whose pieces are either collected in
 * memory up to a cap or written to disk with hash and progress. http_stream makes one request per
 * address, and a Hop holds the state its callbacks share; that state is read after the transfer to
 * tell the outcomes apart. Each redirect address must pass redirect_refusal before it is
 * requested. A download goes to a part file and takes the target's name only after the close and
 * any digest check succeed.
 */
#include "runtime/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "i18n/translate.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tagloom::runtime {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 10;

// curl_global_init is not thread-safe in every libcurl build, so call_once makes concurrent first
// requests wait for a single run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The prefix must already be lower case, because only the characters of s are folded, and of those
// only ASCII A to Z.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The state of one request of the chain (the first address or one redirect).
struct Hop {
  CURL* h = nullptr;
  const HttpLimits* limits = nullptr;
  const std::function<Status(const HttpHead&)>* on_head = nullptr;
  const std::function<Result<HttpFlow>(std::string_view)>* on_data = nullptr;
  std::string url;

  // decided keeps decide() to one run, which sets at most one of redirect, error_status and
  // head_done. error, stopped and stalled keep reasons that libcurl's own result code cannot
  // carry.
  bool decided = false;
  bool redirect = false;
  bool error_status = false;
  bool head_done = false;
  bool stopped = false;
  bool stalled = false;
  long status = 0;
  std::string location;
  std::optional<AppError> error;
  Clock::time_point last_byte = Clock::now();

  // Looks at the response head once: a redirect to follow, an error status, or the final answer.
  void decide() {
    decided = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    // A 3xx answer without a redirect address, such as 304, falls through and counts as the final
    // answer, since it is below 400.
    if (status >= 300 && status < 400 && loc) {
      redirect = true;
      location = loc;
      return;
    }
    if (status >= 400) {
      error_status = true;
      return;
    }
    head_done = true;
    HttpHead head;
    head.status = status;
    head.url = url;
    curl_off_t len = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      head.length = static_cast<uint64_t>(len);
    if (*on_head) {
      if (auto r = (*on_head)(head); !r) error = r.error();
    }
  }

  static size_t on_header(char*, size_t size, size_t n, void* self) {
    static_cast<Hop*>(self)->last_byte = Clock::now();
    return size * n;
  }

  // Returning less than len makes libcurl abort with a write error. Returning 0 is therefore the
  // way to end a transfer on purpose, with the reason left in error, stopped or error_status for
  // http_stream.
  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Hop*>(p);
    size_t len = size * n;
    self->last_byte = Clock::now();
    if (!self->decided) self->decide();
    if (self->redirect) return len;  // the redirect's own body is not wanted
    if (self->error_status || self->error) return 0;
    auto r = (*self->on_data)(std::string_view(data, len));
    if (!r) {
      self->error = r.error();
      return 0;
    }
    if (*r == HttpFlow::Stop) {
      self->stopped = true;
      return 0;
    }
    return len;
  }

  // libcurl calls this regularly even when nothing arrives, so a silent connection is noticed; a
  // non-zero return aborts the transfer. Header lines also move last_byte on, so a slow head is
  // not taken for a stall.
  static int on_tick(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Hop*>(p);
    auto stall = self->limits->stall;
    if (stall.count() > 0 && Clock::now() - self->last_byte > stall) {
      self->stalled = true;
      return 1;
    }
    return 0;
  }
};

// Strips the padding of std::to_string: 60000 ms gives 60.000000 and then 60, 1500 ms gives 1.5.
// Stripping ends once the dot is gone, so 60 does not shrink to 6.
std::string seconds_text(std::chrono::milliseconds ms) {
  auto s = ms.count() / 1000.0;
  std::string t = std::to_string(s);
  while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
    bool dot = t.back() == '.';
    t.pop_back();
    if (dot) break;
  }
  return t;
}
}  // namespace

Status http_stream(const std::string& url, const std::vector<std::string>& headers, const HttpLimits& limits,
                   const std::function<Status(const HttpHead&)>& on_head,
                   const std::function<Result<HttpFlow>(std::string_view)>& on_data) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(AppError::message(url + ": cannot create an HTTP client"));
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (auto& h : headers) {
    // The result is the head of the list, which is the old pointer unless the list was empty. That
    // is why the old pointer is released, not freed, before reset takes the result.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return fail(AppError::message(url + ": out of memory"));
    (void)list.release();
    list.reset(next);
  }
  // One deadline covers the whole redirect chain: with a total of 300 s and 20 s spent on the
  // first request, the next one gets 280 s. With a total of 0 it is not used.
  auto deadline = Clock::now() + limits.total;
  std::string current = url;
  for (int hops = 0;; ++hops) {
    CURL* h = handle.get();
    // Reset drops the options but keeps live connections for reuse, so everything is set again
    // below, pointing at this round's hop and errbuf.
    curl_easy_reset(h);
    Hop hop;
    hop.h = h;
    hop.limits = &limits;
    hop.on_head = &on_head;
    hop.on_data = &on_data;
    hop.url = current;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, by our own rules
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    if (limits.total.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(AppError::message(current + ": operation timed out"));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    // Progress callbacks are off by default; without this line on_tick would not run and the stall
    // limit would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    hop.last_byte = Clock::now();
    CURLcode code = curl_easy_perform(h);

    // The callbacks' reasons are read before code, because a callback that returned 0 also makes
    // curl_easy_perform fail, with a write error that hides the cause.
    if (hop.error) return fail(*hop.error);
    if (hop.stopped) return {};
    if (code == CURLE_OK && !hop.decided) {
      hop.decide();  // an empty body
      if (hop.error) return fail(*hop.error);
    }
    if (hop.error_status) {
      std::string text = current + ": status code " + std::to_string(hop.status);
      if (hops > 0) text += " (redirected from " + url + ")";
      return fail(AppError::message(text));
    }
    if (code != CURLE_OK) {
      std::string detail = hop.stalled ? "no data for " + seconds_text(limits.stall) + " s"
                           : errbuf[0]  ? std::string(errbuf)
                                        : std::string(curl_easy_strerror(code));
      if (hop.head_done) return fail(AppError::io(current + ": " + detail));
      return fail(AppError::message(current + ": " + detail));
    }
    if (!hop.redirect) return {};
    // The tenth redirect arrives at hops 9 and is still followed; an eleventh, at hops 10, gives
    // 11 > 10 and fails.
    if (hops + 1 > kMaxRedirects) return fail(AppError::message(url + ": too many redirects"));
    if (auto why = redirect_refusal(current, hop.location)) return fail(AppError::message(current + ": " + *why));
    current = hop.location;
  }
}

std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to) {
  bool to_https = starts_with_nocase(to, "https://");
  bool to_http = starts_with_nocase(to, "http://");
  if (!to_https && !to_http) return "redirect to " + std::string(to) + " refused (only http and https)";
  if (to_http && starts_with_nocase(from, "https://"))
    return "redirect from https to http refused (" + std::string(to) + ")";
  return std::nullopt;
}

Result<std::string> http_get_bytes(const std::string& url, const HttpLimits& limits, uint64_t cap) {
  std::string body;
  TRY(http_stream(
      url, {}, limits, [](const HttpHead&) -> Status { return {}; },
      [&](std::string_view piece) -> Result<HttpFlow> {
        // body never exceeds cap, so room cannot wrap. With a cap of 10, 8 bytes held and a piece
        // of 5, room is 2, two bytes are added and Stop ends the transfer as a success.
        uint64_t room = cap - body.size();
        body.append(piece.substr(0, static_cast<size_t>(std::min<uint64_t>(room, piece.size()))));
        return body.size() >= cap ? HttpFlow::Stop : HttpFlow::More;
      }));
  return body;
}

Result<std::string> http_get_text(const std::string& url, const HttpLimits& limits) {
  auto bytes = TRY(http_get_bytes(url, limits));
  return sanitize_utf8(bytes);
}

std::filesystem::path part_path(const std::filesystem::path& target) {
  auto p = target;
  p.replace_extension("part");
  return p;
}

namespace {
// The floor of 0.001 s avoids a division by zero, the negated comparison also catches NaN, and
// values too large for uint64_t are clamped because converting them would be undefined.
uint64_t to_speed(double bytes, double seconds) {
  double v = bytes / std::max(seconds, 0.001);
  if (!(v >= 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

Status download_to_file(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                        const DownloadOptions& opts) {
  auto part = part_path(target);
  Fd file;
  std::optional<Sha256> hash;
  if (opts.sha256) hash.emplace();
  uint64_t total = 0, downloaded = 0, last_reported = 0;
  Clock::time_point start, last_report;

  HttpLimits limits;
  limits.connect = opts.connect;
  limits.stall = opts.stall;
  auto streamed = http_stream(
      url, {}, limits,
      [&](const HttpHead& head) -> Status {
        total = head.length.value_or(0);
        if (target.has_parent_path()) {
          std::error_code ec;
          std::filesystem::create_directories(target.parent_path(), ec);
          if (ec) return fail(AppError::io_code(ec));
        }
        // Opened only once a final head is in, so an error status creates no part file. O_TRUNC
        // starts from nothing: an older part file is not resumed.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(AppError::io_errno(errno));
        file = Fd(fd);
        start = last_report = Clock::now();
        return {};
      },
      [&](std::string_view piece) -> Result<HttpFlow> {
        TRY(file.write_all(piece));
        if (hash) hash->update(piece);
        downloaded += piece.size();
        if (Clock::now() - last_report >= opts.report_every) {
          uint64_t speed = to_speed(static_cast<double>(downloaded - last_reported), seconds_since(last_report));
          if (progress) progress(downloaded, total, speed);
          last_report = Clock::now();
          last_reported = downloaded;
        }
        return HttpFlow::More;
      });
  if (!streamed) return streamed;
  // Closed by hand because close can report a late write error; release comes first so that file
  // does not close the descriptor again.
  if (::close(file.release()) != 0) return fail(AppError::io_errno(errno));
  // The last report gives the average speed since the head, and lifts a total of 0, meaning
  // unknown length, to the bytes received.
  if (progress) progress(downloaded, std::max(total, downloaded), to_speed(static_cast<double>(downloaded), seconds_since(start)));
  if (hash) {
    std::string got = hash->hex();
    // A malformed expected digest counts as a mismatch, not as a request to skip the check.
    if (!is_sha256_hex(*opts.sha256) || ascii_lower(*opts.sha256) != got) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      return fail(AppError::message(i18n::tr("文件校验不通过：{file}", {{"file", target.filename().string()}})));
    }
  }
  std::error_code ec;
  // Both names lie in the same folder, so the rename replaces an existing target in one step.
  std::filesystem::rename(part, target, ec);
  if (ec) return fail(AppError::io_code(ec));
  return {};
}

}  // namespace tagloom::runtime
