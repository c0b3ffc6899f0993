/*
 * Turns the project's labels into text queries, sends them with images to the predictor and maps
 * the answers back to label ids. A label is known to the worker by its position:
 * build_text_queries puts that position in each query and fills label_ids in the same order, which
 * the answers are remapped with. Both entry points check the assist packages, then build the
 * queries, then send a request. Worker messages of type "pred" are parsed as results; the rest go
 * to the log.
 */
#include "training/text_prompt.hpp"

#include <cmath>
#include <optional>
#include <unordered_map>

#include "annotations/labels.hpp"
#include "annotations/prompts.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "lib/progress.hpp"
#include "support/db.hpp"
#include "support/unicode.hpp"
#include "training/assist_packages.hpp"
#include "training/predict.hpp"

namespace tagloom::training {

namespace {

constexpr size_t kPromptChunk = 8;

// The separators ASCII and full-width: , ; U+FF0C U+FF1B.
std::vector<std::string_view> split_prompt(std::string_view s) {
  // The pieces are views into `s`, so the caller's text must outlive them. Empty pieces are kept:
  // "helmet,;vest" gives "helmet", "" and "vest", and build_text_queries drops the empty one.
  std::vector<std::string_view> pieces;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    // Width in bytes of the separator found at `i`, 0 for none. The full-width forms take three
    // bytes in UTF-8, and stepping by one would leave two stray bytes at the head of the next
    // piece.
    size_t sep = 0;
    if (s[i] == ',' || s[i] == ';')
      sep = 1;
    else if (s.compare(i, 3, "\xEF\xBC\x8C") == 0 || s.compare(i, 3, "\xEF\xBC\x9B") == 0)
      sep = 3;
    if (sep) {
      pieces.push_back(s.substr(start, i - start));
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  // The text after the last separator is a piece too, so a prompt without separators comes back
  // whole.
  pieces.push_back(s.substr(start));
  return pieces;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_pred(const json& m) {
  if (!m.is_object()) return false;
  auto it = m.find("type");
  // The string check must come before get_ref, which throws when the value has another type.
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == "pred";
}

std::optional<int64_t> pred_id(const json& m) {
  auto it = m.find("id");
  if (it == m.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer is true for signed and unsigned values alike. An unsigned id above INT64_MAX
  // would turn negative in the cast, so it counts as no id.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

}  // namespace

Result<TextQueries> build_text_queries(state::Project& project) {
  auto labels = TRY(annotations::read_labels(project));
  if (labels.empty()) return fail(AppError::message(i18n::translate("先添加要标注的类别")));
  TextQueries q;
  std::vector<std::string> unprompted;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& l = labels[i];
    // Pushed for each label before its prompt is looked at, so that label_ids[i] belongs to
    // label_index `i` even when the label gives no query.
    q.label_ids.push_back(l.id);
    auto prompt = trim_unicode(l.prompt);
    if (!prompt.empty()) {
      for (auto piece : split_prompt(prompt)) {
        piece = trim_unicode(piece);
        // One label may give several queries under the same index: "helmet, hard hat" on label 2
        // becomes {2, "helmet"} and {2, "hard hat"}.
        if (!piece.empty()) q.queries.push_back({i, std::string(piece)});
      }
    } else if (is_ascii(l.name)) {
      // "safety_vest" is asked for as "safety vest"; the label itself keeps its name.
      std::string text = l.name;
      for (auto& c : text)
        if (c == '-' || c == '_') c = ' ';
      q.queries.push_back({i, std::move(text)});
    } else if (auto suggestion = annotations::suggest_prompt(l.name)) {
      q.queries.push_back({i, *suggestion});
    } else {
      unprompted.push_back(l.name);
    }
  }
  // One query is enough to go on; labels without a prompt are then passed over, and their names
  // matter just for the error below.
  if (!q.queries.empty()) return q;
  std::string names;
  const std::string sep = i18n::translate("、");
  for (size_t i = 0; i < unprompted.size(); ++i) names += (i ? sep : "") + unprompted[i];
  return fail(AppError::message(i18n::tr(
      "这些类别还没有英文提示词：{names}。文本提示模型只懂英文，请在类别的编辑里填上，如 安全帽 → helmet",
      {{"names", names}})));
}

sorted_json build_text_request(const TextQueries& q, double conf, bool seg,
                               const std::vector<std::pair<int64_t, std::filesystem::path>>& images) {
  sorted_json request;
  request["cmd"] = "text";
  // JSON has no NaN or infinity, so a non-finite threshold is sent as null.
  request["conf"] = std::isfinite(conf) ? sorted_json(conf) : sorted_json(nullptr);
  request["seg"] = seg;
  auto& queries = request["queries"] = sorted_json::array();
  // Each query travels as a pair, such as [2, "helmet"].
  for (const auto& t : q.queries) queries.push_back(sorted_json::array({t.label_index, t.text}));
  auto& list = request["images"] = sorted_json::array();
  for (const auto& [id, path] : images) list.push_back(sorted_json{{"id", id}, {"path", path.string()}});
  return request;
}

Result<Detections> text_detect_one_image(state::Project& project, const runtime::Runtime& rt, Predictor& predictor,
                                         int64_t image_id, double conf, const LogSink& log) {
  TRY(check_assist_packages(rt, log));
  auto queries = TRY(build_text_queries(project));
  auto stored = TRY(images::lookup_image_path(project, image_id)).first;
  auto path = images::resolve_stored_path(project.folder, stored);
  auto request = build_text_request(queries, conf, project.task == "segment", {{image_id, path}});
  // Stays a default ModelPrediction when the worker sends no "pred" message, and that is then
  // remapped like an answer.
  ModelPrediction last;
  // The request held this one image: the last answer counts, whatever id it carries.
  TRY(send_predictor_request(predictor, rt, request, [&](const json& m) {
    if (is_pred(m))
      last = parse_inference_result(m);
    else
      forward_worker_log(log, m);
  }));
  return annotations::remap_prediction_labels(std::move(last), queries.label_ids);
}

Result<PrelabelSummary> run_text_prelabel_all(lib::AppHandle& app, state::Project& project,
                                              const runtime::Runtime& rt, Predictor& predictor, double conf,
                                              const LogSink& log) {
  TRY(check_assist_packages(rt, log));
  // Built once, before the first request, so all chunks share one label order and the ids returned
  // below fit each of them.
  auto queries = TRY(build_text_queries(project));
  const bool seg = project.task == "segment";
  return prelabel_waiting_images(
      app, project, kPromptChunk, conf, "text",
      [&](const std::vector<PredictionImage>& images, const PredictionFn& answer) -> Result<std::vector<int64_t>> {
        std::vector<std::pair<int64_t, std::filesystem::path>> chunk;
        for (const auto& img : images) chunk.emplace_back(img.id, img.path);
        TRY(send_predictor_request(predictor, rt, build_text_request(queries, conf, seg, chunk), [&](const json& m) {
          if (!is_pred(m)) return forward_worker_log(log, m);
          // An answer without a usable integer id cannot be matched to an image and is dropped.
          if (auto id = pred_id(m)) answer(*id, parse_inference_result(m));
        }));
        return queries.label_ids;
      });
}

}  // namespace tagloom::training
