/*
 * Fetches over HTTP with libcurl in two ways: http_stream hands the body of a good answer to
 * callbacks piece by piece, and http_request gathers one bounded reply whatever its status. Both
 * run one transfer per address on a single reused handle, follow redirects in their own loop after
 * asking redirect_refusal, and hold all hops to one deadline. A callback that breaks off a
 * transfer records why on the per-hop object, and the loop reads that record before libcurl's
 * result code. The simple getters and download_to_file are built on http_stream.
 */
#include "support/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "i18n/translate.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tagloom {

namespace {
using Clock = std::chrono::steady_clock;
// Ten redirects are followed: with hops at 9 the test hops + 1 > 10 still lets the tenth through,
// and with hops at 10 the eleventh is refused.
constexpr int kMaxRedirects = 10;

// http_stream, http_request and http_origin call this before they touch libcurl; the once_flag
// lets them start on several threads while the library is set up a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Guards test_ca_file, which may be set while other threads prepare their handles.
std::mutex ca_mu;
std::string test_ca_file;

// What every handle gets, whoever the client: http and https only, no redirect followed by
// libcurl (we follow them by our own rules), peer and host checks on, no signals.
void setup_handle(CURL* h, const std::string& url, char* errbuf, std::chrono::milliseconds connect) {
  // The handle is reused from hop to hop. The reset drops every option of the hop before, so a
  // method or body reaches the next address only if the loop sets it again; live connections stay
  // usable.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard lock(ca_mu);
    // libcurl copies the string, so the lock need not outlast this call. Without a file the
    // default certificates apply.
    if (!test_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, test_ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
}

std::string failure_text(CURLcode code, const char* errbuf) {
  // libcurl does not fill the buffer for every failure; the general text of the code is used when
  // it is still empty.
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}


struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// `prefix` must already be lower case: only the characters of `s` are folded, and only ASCII
// letters.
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

  // The flags tell http_stream why a transfer ended, since libcurl reports a broken-off one only
  // with a general code.
  bool decided = false;
  bool redirect = false;
  bool error_status = false;
  // Set once the final answer has been reached: a transfer that breaks after that is an Io error,
  // one that breaks before it a Message error.
  bool head_done = false;
  bool stopped = false;
  bool stalled = false;
  bool slow = false;
  bool cancelled = false;
  long status = 0;
  std::string location;
  std::optional<AppError> error;
  // Start of the silence measured by the stall check; headers and body both renew it. The rate
  // window below counts body bytes only.
  Clock::time_point last_byte = Clock::now();
  Clock::time_point window_start = Clock::now();
  uint64_t window_bytes = 0;

  // Looks at the response head once: a redirect to follow, an error status, or the final answer.
  void decide() {
    // Runs at the first body piece, when the headers are complete, or from http_stream after the
    // transfer when there was no body.
    decided = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    // With libcurl's own following off, this is the absolute address it would have gone to. It
    // stays null without a Location header, so a 304 goes on as a final answer. The text belongs
    // to the handle and must be copied before the next reset.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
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
    // libcurl gives -1 when the reply announces no length; head.length is then left unset.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
      head.length = static_cast<uint64_t>(len);
    // on_head may be an empty function; on_data is called without such a check and must be set.
    if (*on_head) {
      if (auto r = (*on_head)(head); !r) error = r.error();
    }
  }

  static size_t on_header(char*, size_t size, size_t n, void* self) {
    static_cast<Hop*>(self)->last_byte = Clock::now();
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Hop*>(p);
    size_t len = size * n;
    self->last_byte = Clock::now();
    self->window_bytes += len;
    if (self->limits->cancelled && self->limits->cancelled()) {
      self->cancelled = true;
      return 0;
    }
    if (!self->decided) self->decide();
    if (self->redirect) return len;  // the redirect's own body is not wanted
    // Returning anything but `len` makes libcurl end the transfer with a write error, so the
    // reason has to be on the object before each return of 0.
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

  // libcurl calls this about once a second even when nothing arrives, which is how a silent
  // connection gets noticed. A non-zero result aborts the transfer.
  static int on_tick(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Hop*>(p);
    const HttpLimits& l = *self->limits;
    const auto now = Clock::now();
    if (l.cancelled && l.cancelled()) {
      self->cancelled = true;
      return 1;
    }
    // last_byte starts with the hop, so connecting and waiting for the reply count as silence too.
    // A stall of zero turns the check off.
    if (l.stall.count() > 0 && now - self->last_byte > l.stall) {
      self->stalled = true;
      return 1;
    }
    // Each window is judged by itself: with min_bytes 1000 and a window of 10 s, 999 body bytes
    // end the transfer, while 1000 start the next window from zero.
    if (l.min_bytes > 0 && l.rate_window.count() > 0 && now - self->window_start >= l.rate_window) {
      if (self->window_bytes < l.min_bytes) {
        self->slow = true;
        return 1;
      }
      self->window_start = now;
      self->window_bytes = 0;
    }
    return 0;
  }
};

}  // namespace

std::string size_text(uint64_t n) {
  constexpr uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  auto in = [&](uint64_t unit, const char* name) {
    std::string t = std::to_string(n / unit);
    if (n % unit) {
      // Tenths are cut, not rounded, and a zero tenth is left out: 1536 gives 512 * 10 / 1024 = 5
      // and "1.5 KB", 1100 gives 76 * 10 / 1024 = 0 and "1 KB".
      uint64_t tenth = (n % unit) * 10 / unit;
      if (tenth) t += "." + std::to_string(tenth);
    }
    return t + " " + name;
  };
  if (n >= kGb) return in(kGb, "GB");
  if (n >= kMb) return in(kMb, "MB");
  if (n >= kKb) return in(kKb, "KB");
  return std::to_string(n) + " B";
}

namespace {

std::string seconds_text(std::chrono::milliseconds ms) {
  auto s = ms.count() / 1000.0;
  std::string t = std::to_string(s);
  // Trims the six decimals of std::to_string: 1500 ms goes from "1.500000" to "1.5", 30000 ms from
  // "30.000000" to "30". Trimming ends at the point, so the zero of 30 stays.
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
  if (!handle) return fail(AppError::message(url + ": " + i18n::translate("无法创建 HTTP 客户端")));
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (auto& h : headers) {
    // The append returns the head of the same list, so the old pointer is released before the
    // reset, which would otherwise free the list just extended. On failure the old list is still
    // owned and freed here.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return fail(AppError::message(url + ": " + i18n::translate("内存不足")));
    (void)list.release();
    list.reset(next);
  }
  auto deadline = Clock::now() + limits.total;
  std::string current = url;
  for (int hops = 0;; ++hops) {
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    setup_handle(h, current, errbuf, limits.connect);
    Hop hop;
    hop.h = h;
    hop.limits = &limits;
    hop.on_head = &on_head;
    hop.on_data = &on_data;
    hop.url = current;
    if (limits.total.count() > 0) {
      // Each hop gets only what the earlier ones left of the total, so a chain of redirects cannot
      // stretch it. A total of zero means no deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(AppError::message(current + ": " + i18n::translate("超时")));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    hop.last_byte = hop.window_start = Clock::now();
    CURLcode code = curl_easy_perform(h);

    // The recorded reasons go before `code`: they made libcurl fail with a general error, and a
    // Stop from on_data is a success in spite of it.
    if (hop.error) return fail(*hop.error);
    if (hop.cancelled) return fail(AppError::message(current + ": " + i18n::translate("已取消")));
    if (hop.stopped) return {};
    if (code == CURLE_OK && !hop.decided) {
      hop.decide();  // an empty body
      if (hop.error) return fail(*hop.error);
    }
    // Tested before `code` as well, because an error status with a body was broken off in on_body
    // and shows up as a write error.
    if (hop.error_status) {
      std::string text = current + ": status code " + std::to_string(hop.status);
      if (hops > 0) text += " (redirected from " + url + ")";
      return fail(AppError::message(text));
    }
    if (code != CURLE_OK) {
      std::string detail =
          hop.stalled ? i18n::tr("{s} 秒没有收到数据", {{"s", seconds_text(limits.stall)}})
          : hop.slow  ? i18n::tr("下载几乎停住了：{s} 秒只收到 {size}",
                                 {{"s", seconds_text(limits.rate_window)}, {"size", size_text(hop.window_bytes)}})
                      : failure_text(code, errbuf);
      if (hop.head_done) return fail(AppError::io(current + ": " + detail));
      return fail(AppError::message(current + ": " + detail));
    }
    if (!hop.redirect) return {};
    if (hops + 1 > kMaxRedirects) return fail(AppError::message(url + ": " + i18n::translate("跳转次数太多")));
    // Checked against the address just fetched, not the first one, so a chain that has reached
    // https cannot drop back to http further on.
    if (auto why = redirect_refusal(current, hop.location)) return fail(AppError::message(current + ": " + *why));
    current = hop.location;
  }
}

// Gives the reason for not following, or none when the step is allowed: http to http, http to
// https and https to https pass.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to) {
  bool to_https = starts_with_nocase(to, "https://");
  bool to_http = starts_with_nocase(to, "http://");
  if (!to_https && !to_http) return i18n::tr("不跟随跳转到 {url}（只接受 http 和 https）", {{"url", to}});
  if (to_http && starts_with_nocase(from, "https://"))
    return i18n::tr("不从 https 跳转到 http（{url}）", {{"url", to}});
  return std::nullopt;
}

Result<std::string> http_get_bytes(const std::string& url, const HttpLimits& limits, uint64_t cap) {
  std::string body;
  TRY(http_stream(
      url, {}, limits, [](const HttpHead&) -> Status { return {}; },
      [&](std::string_view piece) -> Result<HttpFlow> {
        // The body never grows past the cap, so this cannot wrap below zero. With a cap of 10 and
        // 8 bytes held, a piece of 5 adds 2 and stops the transfer; the shortened body is returned
        // as a success.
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
  // Replaces the last extension instead of adding one: "model.bin" becomes "model.part", in the
  // same folder as the target.
  p.replace_extension("part");
  return p;
}

namespace {
uint64_t to_speed(double bytes, double seconds) {
  // The floor of a millisecond avoids a division by zero: 500 bytes in no measurable time count as
  // 500000 a second.
  double v = bytes / std::max(seconds, 0.001);
  // Written as a negation so that NaN gives 0 too. Values from 2^64 up are clamped below, since
  // converting them to uint64_t is undefined.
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
  // Only these two limits come from the options; the others keep the defaults of HttpLimits.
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
        // Opened only when the final answer is there, so a refused request or a redirect leaves an
        // earlier part file as it was. O_TRUNC starts the download over instead of resuming it. An
        // empty body gets here too and yields an empty file.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(AppError::io_errno(errno));
        file = Fd(fd);
        start = last_report = Clock::now();
        return {};
      },
      [&](std::string_view piece) -> Result<HttpFlow> {
        // A failed write returns from the lambda, which ends the transfer and comes back as the
        // error of http_stream.
        TRY(file.write_all(piece));
        if (hash) hash->update(piece);
        downloaded += piece.size();
        if (Clock::now() - last_report >= opts.report_every) {
          // The speed since the last report, not since the start; the final report below gives the
          // average over the whole download.
          uint64_t speed = to_speed(static_cast<double>(downloaded - last_reported), seconds_since(last_report));
          if (progress) progress(downloaded, total, speed);
          last_report = Clock::now();
          last_reported = downloaded;
        }
        return HttpFlow::More;
      });
  if (!streamed) return streamed;
  // Closed by hand because a write error may surface only at close, and the file must not be
  // renamed then.
  if (::close(file.release()) != 0) return fail(AppError::io_errno(errno));
  // The total is 0 while the length is unknown; taking the larger value makes the last report show
  // a complete download.
  if (progress) progress(downloaded, std::max(total, downloaded), to_speed(static_cast<double>(downloaded), seconds_since(start)));
  if (hash) {
    std::string got = hash->hex();
    // A malformed expected digest counts as a mismatch. The check comes before the rename, so
    // bytes that fail it never appear under the target's name.
    if (!is_sha256_hex(*opts.sha256) || ascii_lower(*opts.sha256) != got) {
      std::error_code ec;
      std::filesystem::remove(part, ec);
      return fail(AppError::message(i18n::tr("文件校验不通过：{file}", {{"file", target.filename().string()}})));
    }
  }
  std::error_code ec;
  // Replaces an existing target in one step; until then the target keeps its old content.
  std::filesystem::rename(part, target, ec);
  if (ec) return fail(AppError::io_code(ec));
  return {};
}

namespace {

// Refuses line breaks above all, which would let one header value begin another header; a tab is
// allowed. The bytes are read as unsigned so that UTF-8 text, from 0x80 up, does not turn negative
// and fall below 0x20.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// One hop of http_request: the reply head and body of one address.
struct Exchange {
  CURL* h = nullptr;
  const HttpRequest* req = nullptr;
  HttpReply reply;
  bool redirect = false;  // a 3xx that is followed: its body is not kept
  bool over_cap = false;
  uint64_t sent = 0;
  std::optional<AppError> body_error;  // the caller's pieces failed

  // Both on_body and the loop of http_request ask this, so they agree on which replies are only a
  // step on the way. A 3xx without a Location is an ordinary reply.
  bool follows() {
    if (req->redirects != HttpRedirects::Follow) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* loc = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
    return status >= 300 && status < 400 && loc;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Exchange*>(p);
    size_t len = size * n;
    if (self->follows()) return len;
    // The piece that would cross the cap is dropped whole: with a cap of 10 and 8 bytes held, a
    // piece of 5 leaves 8. What was kept is still returned, with read_error set.
    if (self->reply.body.size() + len > self->req->cap) {
      self->over_cap = true;
      return 0;
    }
    self->reply.body.append(data, len);
    return len;
  }

  // Feeds the request body to libcurl from the string or from the caller's read_body; `sent` is
  // the position in either, and 0 tells libcurl that the body is complete.
  static size_t on_read(char* to, size_t size, size_t n, void* p) {
    auto* self = static_cast<Exchange*>(p);
    const HttpRequest& r = *self->req;
    size_t room = size * n;
    if (!r.read_body) {
      size_t k = std::min<size_t>(room, r.body.size() - self->sent);
      std::memcpy(to, r.body.data() + self->sent, k);
      self->sent += k;
      return k;
    }
    uint64_t left = r.body_size - self->sent;
    if (left == 0) return 0;
    auto got = r.read_body(to, static_cast<size_t>(std::min<uint64_t>(room, left)));
    // body_size was promised to the server, so a source that ends early is an error and aborts the
    // request.
    if (!got || *got == 0) {
      self->body_error = got ? AppError::io(i18n::translate("要发送的内容提前结束了")) : got.error();
      return CURL_READFUNC_ABORT;
    }
    self->sent += *got;
    return *got;
  }
};

}  // namespace

// Any HTTP status, 404 or 500 included, comes back as a reply for the caller to judge; the call
// fails when there was no response, the body source failed, time ran out or a redirect was
// refused.
Result<HttpReply> http_request(const HttpRequest& req) {
  global_init();
  for (auto& line : req.headers)
    if (has_control(line)) return fail(AppError::message(req.url + ": " + i18n::translate("请求头里有控制字符")));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(AppError::message(req.url + ": " + i18n::translate("无法创建 HTTP 客户端")));
  auto make_list = [](const std::vector<std::string>& lines) -> std::unique_ptr<curl_slist, SlistDeleter> {
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (auto& line : lines) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return nullptr;
      (void)list.release();
      list.reset(next);
    }
    return list;
  };
  bool has_body = req.read_body || !req.body.empty();
  uint64_t body_size = req.read_body ? req.body_size : req.body.size();
  // libcurl's own "Expect: 100-continue" would hold a large body back for a second.
  std::vector<std::string> first = req.headers;
  if (has_body) first.push_back("Expect:");
  auto first_list = make_list(first);
  // For the addresses after a redirect: the caller's headers, which may carry credentials, go to
  // the first address only.
  auto later_list = make_list({"Expect:"});
  // make_list gives null both for no lines and for lack of memory; only with lines to add does
  // null mean a failure.
  if ((!first.empty() && !first_list) || !later_list)
    return fail(AppError::message(req.url + ": " + i18n::translate("内存不足")));

  auto deadline = Clock::now() + req.timeout;
  std::string current = req.url;
  for (int hops = 0;; ++hops) {
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    setup_handle(h, current, errbuf, req.connect);
    Exchange ex;
    ex.h = h;
    ex.req = &req;
    ex.reply.url = current;
    if (req.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(AppError::message(current + ": " + i18n::translate("超时")));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    // Method and body belong to the first address. After a redirect none of these branches
    // applies, and the reset handle sends a plain GET.
    if (hops == 0 && has_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // With a size but no data pointer set, libcurl takes the body from on_read.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (hops == 0 && req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hops == 0 && req.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_slist* list = hops == 0 ? first_list.get() : later_list.get();
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    CURLcode code = curl_easy_perform(h);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Comes before the status test, since an aborted upload often has no status and the caller's
    // own error would be lost.
    if (ex.body_error) return fail(*ex.body_error);
    if (status == 0) return fail(AppError::message(current + ": " + failure_text(code, errbuf)));
    if (code == CURLE_OK && ex.follows()) {
      char* loc = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
      std::string to = loc;
      if (hops + 1 > kMaxRedirects) return fail(AppError::message(req.url + ": " + i18n::translate("跳转次数太多")));
      if (auto why = redirect_refusal(current, to)) return fail(AppError::message(current + ": " + *why));
      current = std::move(to);
      continue;
    }
    ex.reply.status = status;
    // The status has arrived by now, so a body cut short does not fail the call: the reply carries
    // the part received and the reason.
    if (ex.over_cap)
      ex.reply.read_error = i18n::tr("返回的内容超过 {size}", {{"size", size_text(req.cap)}});
    else if (code != CURLE_OK)
      ex.reply.read_error = failure_text(code, errbuf);
    return std::move(ex.reply);
  }
}

std::optional<std::string> http_origin(std::string_view url) {
  global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string out = v;
    curl_free(v);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // The flag fills in the scheme's usual port when the URL names none, so an address with and
  // without ":443" comes out the same.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string sc = ascii_lower(*scheme);
  if (sc != "http" && sc != "https") return std::nullopt;
  return sc + "://" + ascii_lower(*host) + ":" + *port;
}

void set_test_ca_file(const std::filesystem::path& file) {
  // Affects handles set up from now on; a transfer already running keeps the certificates it was
  // given.
  std::lock_guard lock(ca_mu);
  test_ca_file = file.string();
}

}  // namespace tagloom
