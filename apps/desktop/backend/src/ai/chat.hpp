#pragma once
// The rule chat: the conversation goes to the platform's rule assistant with the project's classes
// and at most one image; the answer comes back as text, a proposal of rules and a preview.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/rules.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"
#include "training/predictor.hpp"

namespace tagloom::ai {

inline constexpr size_t kChatWindow = 30;        // latest messages sent
inline constexpr size_t kChatContentMax = 2000;  // characters per message

struct ChatMsg {
  std::string role;  // passed on; the last one must be exactly "user"
  std::string content;
  std::optional<int64_t> image_id;
};

struct RulesPatch {
  std::optional<std::string> instructions;
  std::vector<ClassRule> classes;
};

struct ChatReply {
  std::string reply;
  std::optional<RulesPatch> rules;
  std::optional<training::Detections> preview;
  std::optional<int64_t> preview_image_id;  // set exactly when preview is
};

std::expected<ChatMsg, std::string> read_chat_msg(const json& v);
// None when the value cannot be read as a proposal (null, wrong types, a class without name).
std::optional<RulesPatch> read_rules_patch(const json& v);
json chat_reply_json(const ChatReply& r);

// Keeps the proposed classes named exactly like a project class and drops blank instructions;
// none when nothing is left.
std::optional<RulesPatch> filter_rules_patch(RulesPatch patch, const std::vector<ClassRule>& project_classes);
// The answer's text: "reply" when it is a text, else "content" when it is one, else empty.
std::string chat_answer_text(const json& answer);

// Checks no access rights: a caller acting for a remote member checks the image ids first.
Result<ChatReply> chat_rules(state::Project& project, const runtime::Runtime& rt, training::Predictor& predictor,
                             const std::vector<ChatMsg>& messages, const training::LogSink& log);

}  // namespace tagloom::ai

namespace tagloom::support {
template <>
struct ArgDecode<ai::ChatMsg> {
  static std::expected<ai::ChatMsg, std::string> decode(const json& v) { return ai::read_chat_msg(v); }
};
}  // namespace tagloom::support
