/*
 * Builds, sends and reads requests to the platform. The JSON helpers build a request with the key,
 * pass it to send_platform for the limits, and hand the outcome to platform_reply_json, which
 * returns a document or an error text. Callers that need another method or their own handling of a
 * status use those last two steps directly. The root and key are loaded from the settings for each
 * call; the one piece of shared state is the time limit, an atomic read when a request is
 * prepared.
 */
#include "vistary/platform.hpp"

#include <atomic>

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/sites.hpp"
#include "support/unicode.hpp"

namespace tagloom::vistary {

namespace {
using namespace std::chrono_literals;
constexpr uint64_t kReplyCap = 10ull << 20;
// Zero or less means no limit, so routes keep their own time-outs.
std::atomic<int64_t> time_limit_ms{0};

std::string base_from(const lib::Settings& s) {
  // The view points into the settings' own string; it is copied into chosen before use. An address
  // of nothing but spaces counts as unset.
  std::string_view url = s.ai_url ? trim_unicode(*s.ai_url) : std::string_view();
  std::string chosen = url.empty() ? runtime::site(runtime::Site::vistaryApi) : std::string(url);
  std::string base(trim_unicode(chosen));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool has_control(std::string_view s) {
  // The loop variable must be unsigned: where char is signed, the bytes of non-ASCII text would be
  // negative and pass for control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how long the character is: 0x41 takes one byte, 0xE6 three. Cutting by
    // bytes instead could split a character and leave invalid text.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return text.substr(0, i);
}

std::string error_detail(const std::string& body) {
  auto doc = parse_json_strict(body);
  if (doc && doc->is_object()) {
    // The first member that holds a string wins, even an empty one. If none does, up to 200
    // characters of the raw body stand in, which covers plain-text error pages.
    for (const char* k : {"message", "msg", "error"}) {
      auto it = doc->find(k);
      if (it != doc->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return first_chars(body, 200);
}

// The serialized body is written into the caller's string, which the helpers below declare before
// the call so that it outlives the exchange. A null body leaves that string untouched and adds no
// Content-Type.
HttpRequest json_request(std::string method, const std::string& url, const std::string& key, const json* body,
                         std::string& text) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers = {bearer_header(key)};
  if (body) {
    text = dump_json(*body);
    req.headers.push_back("Content-Type: application/json; charset=utf-8");
    req.body = text;
  }
  return req;
}
}  // namespace

std::string platform_base_url(const std::filesystem::path& settings_dir) {
  return base_from(lib::load_settings(settings_dir));
}

Result<PlatformCredentials> require_api_key(const std::filesystem::path& settings_dir) {
  auto s = lib::load_settings(settings_dir);
  // Trimmed before both tests, so a key of only spaces counts as not filled in.
  std::string key(trim_unicode(s.ai_key.value_or("")));
  if (key.empty())
    return fail(AppError::message(
        i18n::translate("还没有填澄眺 AI 的 API Key。请到「设置 → 澄眺 AI」填写（在澄眺 AI 控制台的「API Key」页创建）")));
  // A line break inside the key would end the Authorization header early.
  if (has_control(key)) return fail(AppError::message(i18n::translate("连不上澄眺 AI：密钥里有不能用的字符")));
  // The root comes from the same loaded settings as the key, so the two match even if the settings
  // change meanwhile.
  return PlatformCredentials{base_from(s), std::move(key)};
}

std::string bearer_header(const std::string& key) { return "Authorization: Bearer " + key; }

std::optional<std::string> key_header_for(const std::string& url, const PlatformCredentials& creds) {
  auto to = http_origin(url);
  auto base = http_origin(creds.base);
  // An address whose origin cannot be read gets no key either.
  if (!to || !base || *to != *base) return std::nullopt;
  return bearer_header(creds.key);
}

std::chrono::milliseconds platform_timeout(std::chrono::seconds route) {
  std::chrono::milliseconds cap{time_limit_ms.load()};
  std::chrono::milliseconds own = route;
  // A 30 s route under a limit of 500 ms gets 500 ms; under a limit of 60 s it keeps its 30 s.
  return cap.count() > 0 ? std::min(own, cap) : own;
}

void set_platform_time_limit(std::chrono::milliseconds cap) { time_limit_ms = cap.count(); }

Result<HttpReply> send_platform(HttpRequest req, std::chrono::seconds route) {
  req.timeout = platform_timeout(route);
  // Needs the time-out set just above: connecting may not take longer than the whole exchange.
  req.connect = std::min(req.connect, req.timeout);
  req.cap = kReplyCap;
  req.redirects = HttpRedirects::None;
  return http_request(req);
}

Result<json> platform_reply_json(const Result<HttpReply>& outcome) {
  // Must precede the test for below 400, or a redirect's body would be read as the answer.
  if (outcome && outcome->status >= 300 && outcome->status < 400) {
    // Routes follow no redirect: the address in the settings is not the platform's own.
    AppError e = AppError::message(
        i18n::tr("澄眺 AI 的地址把请求转到了别处（{code}），请检查设置里的地址", {{"code", std::to_string(outcome->status)}}));
    e.http_status = outcome->status;
    return fail(std::move(e));
  }
  if (outcome && outcome->status < 400) return read_platform_json(*outcome);
  return fail(map_platform_error(outcome));
}

Result<json> get_platform_json(const std::string& url, const std::string& key) {
  std::string text;
  return platform_reply_json(send_platform(json_request("GET", url, key, nullptr, text), 30s));
}

Result<json> post_platform_json(const std::string& url, const std::string& key, const json& body) {
  std::string text;
  return platform_reply_json(send_platform(json_request("POST", url, key, &body, text), 120s));
}

Result<json> put_platform_json(const std::string& url, const std::string& key, const json& body) {
  std::string text;
  return platform_reply_json(send_platform(json_request("PUT", url, key, &body, text), 60s));
}

Result<json> read_platform_json(const HttpReply& reply) {
  if (reply.read_error) return fail(AppError::message(i18n::tr("读取澄眺 AI 返回失败：{e}", {{"e", *reply.read_error}})));
  auto doc = parse_json_strict(sanitize_utf8(reply.body));
  if (!doc) return fail(AppError::message(i18n::translate("澄眺 AI 返回的不是 JSON，请检查设置里的地址")));
  return std::move(*doc);
}

AppError map_platform_error(const Result<HttpReply>& outcome) {
  if (!outcome) return AppError::message(i18n::tr("连不上澄眺 AI：{e}", {{"e", outcome.error().cause}}));
  const HttpReply& reply = *outcome;
  // A body that broke off counts as empty, so the status alone decides the text and no partial
  // detail is shown.
  std::string body = reply.read_error ? std::string() : sanitize_utf8(reply.body);
  std::string detail = error_detail(body);
  std::string code = std::to_string(reply.status);
  // Without a detail the sentence ends where the detail would have begun, not in a colon.
  const bool none = trim_unicode(detail).empty();
  // 401 and 403 point the user to the key and the IP list, 402 and 429 to the quota or call rate,
  // and other statuses show their code.
  const char* tmpl = reply.status == 401 || reply.status == 403
                         ? (none ? "澄眺 AI 拒绝了请求（{code}）。请到「设置」里检查 API Key 和 IP 白名单"
                                 : "澄眺 AI 拒绝了请求（{code}）：{detail}。请到「设置」里检查 API Key 和 IP 白名单")
                     : reply.status == 402 || reply.status == 429
                         ? (none ? "澄眺 AI 额度不足或调用太频繁" : "澄眺 AI 额度不足或调用太频繁：{detail}")
                         : (none ? "澄眺 AI 返回错误（{code}）" : "澄眺 AI 返回错误（{code}）：{detail}");
  AppError e = AppError::message(i18n::tr(tmpl, {{"code", code}, {"detail", detail}}));
  e.http_status = reply.status;
  return e;
}

}  // namespace tagloom::vistary
