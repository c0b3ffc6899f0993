/*
 * Logs a device in to the platform, logs it out and reads the account behind the stored key. A
 * login starts by fetching a device code and opening the approval page; the caller then polls with
 * that code until a reply carries a key, which is written to the settings. Logout and the account
 * request take the key from those settings, so the settings are the only state shared between the
 * calls. Replies whose status has a special meaning here are picked out before the general reply
 * reader sees them.
 */
#include "vistary/login.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "i18n/translate.hpp"
#include "lib/desktop.hpp"
#include "lib/settings.hpp"
#include "support/unicode.hpp"
#include "version.hpp"
#include "vistary/platform.hpp"

namespace tagloom::vistary {

namespace {
using namespace std::chrono_literals;

// A variable that is set but empty gives an empty string, not none, so an empty HOSTNAME still
// ends the search for a name.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The two login routes carry no key.
Result<HttpReply> post_login(const std::string& url, const json& body) {
  std::string text = dump_json(body);
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/json; charset=utf-8"};
  req.body = text;
  return send_platform(std::move(req), 30s);
}

// The error names the absent member, and a member of another type counts as absent.
Result<std::string> read_login_field(const json& reply, const char* name) {
  if (reply.is_object()) {
    auto it = reply.find(name);
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(AppError::message(i18n::tr("澄眺平台返回的登录信息缺少 {k}", {{"k", name}})));
}

// Negative, fractional and non-numeric values give none, which leaves the choice of a default to
// the caller. The unsigned test comes first because values above INT64_MAX fit only that type.
std::optional<uint64_t> seconds_member(const json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}
}  // namespace

std::string device_name() {
  if (const char* set = std::getenv("COMPUTERNAME"); set && is_valid_utf8(set)) return set;
  if (auto host = env_text("HOSTNAME")) return *host;
  // One byte more than gethostname is told about, so a name that fills the space is still followed
  // by a zero.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] && is_valid_utf8(buf)) return buf;
  return "Tagloom";
}

Result<json> device_login_start(const std::filesystem::path& settings_dir) {
  std::string base = platform_base_url(settings_dir);
  json body = json::object();
  body["client"] = "tagloom";
  body["clientVersion"] = TAGLOOM_VERSION;
  body["deviceName"] = device_name();
  auto outcome = post_login(base + "/v1/device/code", body);
  // 429 and 404 are answered before platform_reply_json, which would describe them as used-up
  // quota and as a plain error with its code.
  if (outcome && outcome->status == 429) return fail(AppError::message(i18n::translate("登录请求太频繁了，请过 10 分钟再试")));
  if (outcome && outcome->status == 404)
    return fail(AppError::message(i18n::translate(
        "澄眺平台还不支持在 Tagloom 里登录（平台升级后就能用）。现在请先到澄眺控制台创建 API Key，在下面的「手动填 API Key」里填")));
  auto reply = TRY(platform_reply_json(outcome));
  json out = json::object();
  out["deviceCode"] = TRY(read_login_field(reply, "deviceCode"));
  out["userCode"] = TRY(read_login_field(reply, "userCode"));
  out["verifyUrl"] = TRY(read_login_field(reply, "verifyUrl"));
  // Only a missing or unusable value becomes 600; a 0 from the platform is passed on as 0.
  out["expiresIn"] = seconds_member(reply, "expiresIn").value_or(600);
  auto interval = seconds_member(reply, "interval");
  // A missing interval becomes 3 and 0 becomes 1, so the caller is never told to poll without a
  // pause; 5 stays 5.
  out["interval"] = !interval ? 3 : *interval == 0 ? 1 : *interval;
  // Not opening it (no browser, not a web address) does not fail the login: the code is shown.
  (void)lib::open_in_browser(out["verifyUrl"].get<std::string>());
  return out;
}

Result<json> device_login_poll(runtime::Runtime& rt, const std::string& device_code) {
  std::string base = platform_base_url(rt.roaming_dir);
  auto outcome = post_login(base + "/v1/device/token", json{{"deviceCode", device_code}});
  // Status 400 carries the ordinary waiting states as well as real refusals, so it must be read
  // before platform_reply_json turns it into an error.
  if (outcome && outcome->status == 400) {
    // A body that broke off or is not JSON becomes null. The code then stays empty, matches no
    // grant and ends in the failure text below.
    auto doc = outcome->read_error ? Result<json>(json(nullptr)) : parse_json_strict(sanitize_utf8(outcome->body));
    json reply = doc ? *doc : json(nullptr);
    std::string code;
    if (reply.is_object() && reply.contains("code") && reply["code"].is_string()) code = reply["code"].get<std::string>();
    static const std::pair<const char*, const char*> grants[] = {{"authorization_pending", "pending"},
                                                                 {"slow_down", "slow_down"},
                                                                 {"access_denied", "denied"},
                                                                 {"expired_token", "expired"}};
    // A known code is returned as a successful result, for example "authorization_pending" as
    // {status: "pending"}, so the caller can tell a wait or a denial from a failed call.
    for (auto [grant, status] : grants)
      if (code == grant) return json{{"status", status}};
    std::string e = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                        ? reply["message"].get<std::string>()
                        : code;
    return fail(AppError::message(i18n::tr("登录失败：{e}", {{"e", e}})));
  }
  auto reply = TRY(platform_reply_json(outcome));
  auto key = reply.is_object() ? reply.find("apiKey") : reply.end();
  if (key == reply.end() || !key->is_string() || key->get<std::string>().empty())
    return fail(AppError::message(i18n::translate("澄眺平台没有返回 API Key")));
  // Stored as sent; every use trims it.
  std::string value = key->get<std::string>();
  // The write comes before the answer is built: if it fails, the caller gets that error and not a
  // status of "ok" for a key that was not kept.
  TRY(lib::update_settings(rt, [&](lib::Settings& s) { s.ai_key = value; }));
  // The key itself is left out of the answer; only the account and the key's name go back.
  json out = json::object();
  out["account"] = reply.contains("account") && reply["account"].is_object() ? reply["account"] : json(nullptr);
  out["keyName"] = reply.contains("keyName") ? reply["keyName"] : json(nullptr);
  out["status"] = "ok";
  return out;
}

Status revoke_device_token(runtime::Runtime& rt) {
  // The request has to go out before the key is cleared, since its header is built from the stored
  // key. Without a usable key it is skipped and the clearing still runs.
  if (auto creds = require_api_key(rt.roaming_dir)) {
    HttpRequest req;
    req.method = "DELETE";
    req.url = creds->base + "/v1/device/token";
    req.headers = {bearer_header(creds->key)};
    (void)send_platform(std::move(req), 15s);
  }
  return lib::update_settings(rt, [](lib::Settings& s) { s.ai_key.reset(); });
}

Result<json> fetch_account(const std::filesystem::path& settings_dir) {
  auto creds = TRY(require_api_key(settings_dir));
  HttpRequest req;
  req.url = creds.base + "/v1/account";
  req.headers = {bearer_header(creds.key)};
  auto outcome = send_platform(std::move(req), 20s);
  // Tested before the general reader, which would report the missing route as an error.
  if (outcome && outcome->status == 404) return json(nullptr);
  auto account = TRY(platform_reply_json(outcome));
  if (!account.is_object()) return fail(AppError::message(i18n::translate("澄眺 AI 返回的账号信息不对")));
  return account;
}

}  // namespace tagloom::vistary
