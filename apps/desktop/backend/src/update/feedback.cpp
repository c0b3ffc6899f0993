#include "update/feedback.hpp"

#include "i18n/translate.hpp"
#include "lib/updater_config.hpp"
#include "support/blake3.hpp"
#include "support/json_strict.hpp"
#include "support/unicode.hpp"
#include "update/diagnostics.hpp"
#include "version.hpp"

namespace tagloom::update {

namespace {

std::string_view screenshot_part(const FeedbackInput& in) {
  if (!in.screenshot) return {};
  std::string_view s = *in.screenshot;
  size_t comma = s.find(',');
  return comma == std::string_view::npos ? s : s.substr(comma + 1);
}

// The first `max` characters (code points; a stray byte counts one).
std::string first_chars(std::string_view s, size_t max) {
  size_t pos = 0;
  for (size_t n = 0; n < max && pos < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[pos]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len > 1 && !is_valid_utf8(s.substr(pos, len))) len = 1;
    pos += len;
  }
  return std::string(s.substr(0, pos));
}

std::string home_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Status check_feedback(const FeedbackInput& in) {
  std::string_view message = trim_unicode(in.message);
  if (message.empty()) return fail(AppError::message(i18n::translate("请先填写问题描述")));
  if (char_count(message) > kFeedbackMessageMax)
    return fail(AppError::message(
        i18n::tr("问题描述太长（最多 {max} 字）", {{"max", std::to_string(kFeedbackMessageMax)}})));
  if (screenshot_part(in).size() > kFeedbackScreenshotMax)
    return fail(AppError::message(i18n::translate("截图太大，请去掉截图后再提交")));
  return {};
}

Result<std::string> feedback_body(const FeedbackInput& in, std::string_view constant, std::string_view device_id,
                                  int64_t ts) {
  if (constant.empty()) return fail(AppError::message(i18n::translate("这个版本没有配置反馈功能")));
  std::string message(trim_unicode(in.message));
  std::string contact(in.contact ? trim_unicode(*in.contact) : std::string_view{});
  std::string screenshot(screenshot_part(in));
  // The text may have been edited or pasted after feedback_logs masked it.
  std::optional<std::string> userprofile, home;
  if (std::getenv("USERPROFILE")) userprofile = home_of("USERPROFILE");
  if (std::getenv("HOME")) home = home_of("HOME");
  std::string logs = in.logs ? first_chars(mask_diagnostics(*in.logs, userprofile, home), kFeedbackLogsMax) : "";

  std::string signed_text = std::to_string(ts) + "\n" + std::string(device_id) + "\n" + blake3_hex(message) + "\n" +
                            blake3_hex(screenshot);
  if (!logs.empty()) signed_text += "\n" + blake3_hex(logs);
  std::array<uint8_t, 32> key{};
  blake3_digest(constant.data(), constant.size(), key.data());
  std::string sign = blake3_keyed_hex(key, signed_text);
  key.fill(0);

  json report;
  report["message"] = message;
  report["contact"] = contact;
  report["app_version"] = TAGLOOM_VERSION;
  report["os"] = "linux " + lib::this_build_target().arch;
  report["device_id"] = std::string(device_id);
  report["screenshot"] = screenshot;
  if (!logs.empty()) report["logs"] = logs;
  report["ts"] = ts;
  report["sign"] = sign;
  return dump_json(report);
}

std::string feedback_error_text(std::string_view s) {
  static constexpr std::string_view kKnown[] = {
      "截图太大",
      "签名校验失败",
      "请求格式不对",
      "运行日志太长",
      "问题描述太长",
      "请求参数不完整",
      "问题描述不能为空",
      "服务器繁忙，请稍后再试",
      "提交太频繁，请过一会儿再试",
      "今天提交的反馈已经比较多了，明天再试吧",
      "设备时间和服务器相差太大，请校准时间后重试",
  };
  for (auto k : kKnown)
    if (s == k) return i18n::translate(k);
  if (s.starts_with("服务端发送失败")) return i18n::translate("服务端发送邮件失败，请稍后再试");
  return std::string(s);
}

Status judge_feedback_reply(long status, std::string_view body) {
  // Only a 2xx means the report arrived: a redirect or other 3xx delivered nothing.
  if (status >= 200 && status < 300) return {};
  if (auto j = parse_json_strict(body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string())
      return fail(AppError::message(feedback_error_text(it->get<std::string>())));
  }
  if (status == 429) return fail(AppError::message(i18n::translate("提交太频繁，请稍后再试")));
  return fail(AppError::message(i18n::tr("提交失败（{code}）", {{"code", std::to_string(status)}})));
}

}  // namespace tagloom::update
