/*
 * Sends one image to the platform route its mode selects and turns the reply into named, scored
 * boxes in image pixels. detect_image_cloud builds the body, posts it and picks the reader for
 * that mode, since each route answers in a different shape. The readers skip entries they can't
 * use instead of failing, so an unexpected reply gives an empty list. The confidence threshold is
 * applied last, to the results of every mode alike.
 */
#include "ai/detect.hpp"

#include "ai/payload.hpp"
#include "vistary/detections.hpp"

namespace tagloom::ai {

// The match is exact, so "High", a number or a missing value all score 0.7. One word covers the
// whole reply: with a threshold of 0.6, "low" drops all of its hazards.
double hazard_score(const json& confidence) {
  if (confidence.is_string()) {
    const auto& s = confidence.get_ref<const std::string&>();
    if (s == "low") return 0.5;
    if (s == "high") return 0.9;
  }
  return 0.7;
}

std::vector<training::PlatformDetection> read_hazards(const json& reply, double width, double height) {
  std::vector<training::PlatformDetection> out;
  if (!reply.is_object()) return out;
  // The contains test comes first because reading a missing key through a const reference is
  // undefined.
  double score = hazard_score(reply.contains("confidence") ? reply["confidence"] : json(nullptr));
  auto it = reply.find("hazards");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& h : *it) {
    if (!h.is_object()) continue;
    auto box = vistary::read_detection_box(h.contains("box") ? h["box"] : json(nullptr), width, height);
    if (!box) continue;
    training::PlatformDetection d;
    auto cat = h.find("category");
    // An empty category gets the default name too, not just a missing or non-text one.
    d.name = cat != h.end() && cat->is_string() && !cat->get_ref<const std::string&>().empty()
                 ? cat->get<std::string>()
                 : std::string("隐患");
    d.x = box->x, d.y = box->y, d.w = box->w, d.h = box->h;
    d.confidence = score;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<training::PlatformDetection> read_model_detections(const json& reply, double width, double height) {
  std::vector<training::PlatformDetection> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("detections");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto box = vistary::read_detection_box(e.contains("box") ? e["box"] : json(nullptr), width, height);
    if (!box) continue;
    training::PlatformDetection d;
    auto name = e.find("name");
    auto label = e.find("label");
    // A text "name" wins even when it is empty; "label" is read only if "name" is missing or not
    // text.
    if (name != e.end() && name->is_string())
      d.name = name->get<std::string>();
    else if (label != e.end() && label->is_string())
      d.name = label->get<std::string>();
    else
      d.name = "目标";
    d.x = box->x, d.y = box->y, d.w = box->w, d.h = box->h;
    // Each detection carries its own score here, unlike hazards, which share one.
    d.confidence = vistary::detection_score(e);
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<training::PlatformDetection>> detect_image_cloud(const vistary::PlatformCredentials& creds,
                                                                    const std::filesystem::path& file,
                                                                    const std::string& mode, double conf,
                                                                    const RuleConfig& rules) {
  auto image = TRY(vistary::encode_image_data_url(file));
  json body = json::object();
  std::string route;
  // Any mode other than the two constants is sent on as the model's name, so a mistyped mode is
  // not caught here.
  if (mode == kModeClasses) {
    route = "/v1/detect-classes";
    body["classes"] = TRY(build_class_payload(rules.classes));
    body["image"] = image.data_url;
    body["instructions"] = clip_instructions(rules.instructions);
    body["minConfidence"] = conf;
  } else if (mode == kModeLlm) {
    route = "/v1/analyze";
    body["image"] = image.data_url;
    body["scene"] = "general";
  } else {
    route = "/v1/detect";
    body["image"] = image.data_url;
    body["minConfidence"] = conf;
    body["model"] = mode;
  }
  json reply = TRY(vistary::post_platform_json(creds.base + route, creds.key, body));

  std::vector<training::PlatformDetection> found;
  // Must branch the same way as the request above, because the reply's shape depends on the route.
  if (mode == kModeClasses) {
    found = vistary::detections_to_boxes(reply.is_object() && reply.contains("detections") ? reply["detections"]
                                                                                             : json(nullptr),
                                         image.width, image.height);
    keep_rule_classes(found, rules.classes);
  } else if (mode == kModeLlm) {
    found = read_hazards(reply, image.width, image.height);
  } else {
    found = read_model_detections(reply, image.width, image.height);
  }
  // Written as a negated >= so that a NaN score is dropped, which a plain < would keep. A score
  // equal to `conf` stays. The "llm" request carries no threshold, so this is the only place its
  // results meet one.
  std::erase_if(found, [&](const training::PlatformDetection& d) { return !(d.confidence >= conf); });
  return found;
}

}  // namespace tagloom::ai
