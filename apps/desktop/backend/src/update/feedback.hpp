#pragma once
// The feedback report: its checks, its signed body and how the service's answer reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tagloom::update {

struct FeedbackInput {
  std::string message;
  std::optional<std::string> contact;
  std::optional<std::string> screenshot;
  std::optional<std::string> logs;
};

inline constexpr size_t kFeedbackMessageMax = 2000;
inline constexpr size_t kFeedbackScreenshotMax = 3000000;
inline constexpr size_t kFeedbackLogsMax = 200100;

// The checks that come before anything is read or sent: the message (trimmed, 1 to 2000
// characters) and the screenshot (the part after its first comma, at most 3,000,000 bytes).
Status check_feedback(const FeedbackInput& in);

// The report's JSON body, signed with the key derived from `constant` (64 hex characters, used as
// text). Fails with "这个版本没有配置反馈功能" when the build has no constant.
Result<std::string> feedback_body(const FeedbackInput& in, std::string_view constant, std::string_view device_id,
                                  int64_t ts);

// The text to show for an error text of the service.
std::string feedback_error_text(std::string_view service_text);

// What an answer of the service means: success for a 2xx only, else the user's text.
Status judge_feedback_reply(long status, std::string_view body);

}  // namespace tagloom::update
