/*
 * Sends the recent conversation to the platform in one request and turns the answer into text, an
 * optional rule proposal and an optional preview. chat_rules drives the whole path: it loads the
 * key and the project's rules, checks and trims the messages, attaches one image, posts the body,
 * then passes each part of the answer to its own reader. Those readers take loosely typed JSON,
 * and a missing or badly typed proposal leaves the text reply intact. The width and height found
 * while encoding the image are kept to place the returned detections.
 */
#include "ai/chat.hpp"

#include <array>

#include "ai/payload.hpp"
#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "support/unicode.hpp"
#include "training/predict.hpp"
#include "training/sam.hpp"
#include "vistary/detections.hpp"
#include "vistary/platform.hpp"

namespace tagloom::ai {

namespace {
constexpr const char* kChatMsgName = "struct ChatMsg";
// Positions here are the field numbers apply_chat_field switches on, so reordering or adding a key
// means changing both.
constexpr std::array<const char*, 3> kChatKeys = {"role", "content", "imageId"};

std::expected<void, std::string> apply_chat_field(ChatMsg& m, size_t field, const json& v) {
  switch (field) {
    case 0: return support::decode_into(m.role, v);
    case 1: return support::decode_into(m.content, v);
    default: return support::decode_into(m.image_id, v);
  }
}

// Returns a reference into `v` or to a static null, so `v` must outlive the result. A missing key
// and a value that is no object both read as null.
const json& member_or_null(const json& v, const char* key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}
}  // namespace

std::expected<ChatMsg, std::string> read_chat_msg(const json& v) {
  if (!v.is_object()) return std::unexpected(support::invalid_type(v, kChatMsgName));
  return support::decode_record<ChatMsg>(v, kChatKeys, 2, kChatMsgName, apply_chat_field);
}

std::optional<RulesPatch> read_rules_patch(const json& v) {
  if (!v.is_object()) return std::nullopt;
  RulesPatch p;
  const json& ins = member_or_null(v, "instructions");
  // Missing and null both leave the instructions unset; a number or a list rejects the whole
  // proposal, classes included.
  if (ins.is_string())
    p.instructions = ins.get<std::string>();
  else if (!ins.is_null())
    return std::nullopt;
  auto it = v.find("classes");
  if (it != v.end()) {
    // Unlike instructions, an explicit null is refused here; only a missing key means no classes.
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      auto c = read_class_rule(e);
      if (!c) return std::nullopt;
      p.classes.push_back(std::move(*c));
    }
  }
  return p;
}

std::optional<RulesPatch> filter_rules_patch(RulesPatch patch, const std::vector<ClassRule>& project_classes) {
  std::erase_if(patch.classes, [&](const ClassRule& c) {
    for (const auto& k : project_classes)
      if (k.name == c.name) return false;
    return true;
  });
  // Runs before the emptiness test below, so a proposal of nothing but spaces counts as none.
  if (patch.instructions && trim_unicode(*patch.instructions).empty()) patch.instructions.reset();
  if (!patch.instructions && patch.classes.empty()) return std::nullopt;
  return patch;
}

std::string chat_answer_text(const json& answer) {
  const json& reply = member_or_null(answer, "reply");
  if (reply.is_string()) return reply.get<std::string>();
  const json& content = member_or_null(answer, "content");
  if (content.is_string()) return content.get<std::string>();
  return {};
}

json chat_reply_json(const ChatReply& r) {
  json out = json::object();
  out["reply"] = r.reply;
  if (r.rules) {
    json rules = json::object();
    // Unset values are written as null rather than left out, so the reader finds the same keys in
    // every reply.
    rules["instructions"] = r.rules->instructions ? json(*r.rules->instructions) : json(nullptr);
    json classes = json::array();
    for (const auto& c : r.rules->classes) classes.push_back(class_rule_json(c));
    rules["classes"] = std::move(classes);
    out["rules"] = std::move(rules);
  } else {
    out["rules"] = nullptr;
  }
  out["preview"] = r.preview ? training::detections_to_json(*r.preview) : json(nullptr);
  out["previewImageId"] = r.preview_image_id ? json(*r.preview_image_id) : json(nullptr);
  return out;
}

Result<ChatReply> chat_rules(state::Project& project, const runtime::Runtime& rt, training::Predictor& predictor,
                             const std::vector<ChatMsg>& messages, const training::LogSink& log) {
  auto creds = TRY(vistary::require_api_key(rt.roaming_dir));
  auto rules = TRY(load_rules(project));
  // With 45 messages `first` is 15, and with 30 or fewer it is 0. The comparison comes before the
  // subtraction because size_t would wrap below zero.
  const size_t first = messages.size() > kChatWindow ? messages.size() - kChatWindow : 0;
  if (messages.empty() || messages.back().role != "user")
    return fail(AppError::message(i18n::translate("最后一条要是你说的话")));

  std::optional<size_t> image_msg;
  // Walks from the newest message down to `first` inclusive; testing before decrementing keeps the
  // unsigned index from wrapping. An image older than the window is not sent.
  for (size_t i = messages.size(); i-- > first;)
    if (messages[i].image_id) {
      image_msg = i;
      break;
    }

  json sent = json::array();
  double width = 0, height = 0;
  for (size_t i = first; i < messages.size(); ++i) {
    json o = json::object();
    // Trimmed before the cut, so leading blanks don't use up the character limit.
    o["content"] = annotations::take_chars(trim_unicode(messages[i].content), kChatContentMax);
    // An empty optional equals no index, so without an image this branch is never taken.
    if (image_msg == i) {
      auto [stored, hash] = TRY(images::lookup_image_path(project, *messages[i].image_id));
      (void)hash;
      auto image = TRY(vistary::encode_image_data_url(images::resolve_stored_path(project.folder, stored)));
      width = image.width;
      height = image.height;
      o["image"] = std::move(image.data_url);
    }
    o["role"] = messages[i].role;
    sent.push_back(std::move(o));
  }

  json body = json::object();
  body["classes"] = TRY(build_class_payload(rules.classes));
  body["instructions"] = clip_instructions(rules.instructions);
  body["messages"] = std::move(sent);
  json answer = TRY(vistary::post_platform_json(creds.base + "/v1/chat/rules", creds.key, body));

  ChatReply out;
  out.reply = chat_answer_text(answer);
  // Stays unset both when the proposal can't be read and when filtering leaves nothing; neither is
  // an error.
  if (auto patch = read_rules_patch(member_or_null(answer, "rules"))) out.rules = filter_rules_patch(std::move(*patch), rules.classes);
  // Without an image, width and height are still 0 and there is nothing to place boxes on, so
  // detections in the answer are ignored.
  if (image_msg) {
    auto found = vistary::detections_to_boxes(member_or_null(answer, "detections"), width, height);
    keep_rule_classes(found, rules.classes);
    if (!found.empty()) {
      int64_t id = *messages[*image_msg].image_id;
      // A failure here ends the call with that error, and the text reply is not returned.
      out.preview = TRY(training::sam_outline_boxes(project, rt, predictor, id, found, log));
      out.preview_image_id = id;
    }
  }
  return out;
}

}  // namespace tagloom::ai
