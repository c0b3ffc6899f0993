/*
 * Builds the list of recognition choices for cloud detection. ai_models fetches the platform's
 * reply with the stored key, and ai_model_list places the models found in it between two fixed
 * entries. A missing key or failed request returns the error instead of a shortened list.
 */
#include "ai/models.hpp"

#include "i18n/translate.hpp"
#include "vistary/platform.hpp"

namespace tagloom::ai {

namespace {
json entry(std::string code, std::string name, std::string description) {
  json j = json::object();
  j["code"] = std::move(code);
  j["name"] = std::move(name);
  j["description"] = std::move(description);
  return j;
}
}  // namespace

json ai_model_list(const json& reply) {
  const json* list = nullptr;
  if (reply.is_array())
    list = &reply;
  else if (reply.is_object()) {
    // "models" is tried before "data", and a key whose value is no array is passed over, so
    // {"models": null, "data": [...]} uses "data". With neither, the two fixed entries still come
    // back.
    for (const char* k : {"models", "data"}) {
      auto it = reply.find(k);
      if (it != reply.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  json out = json::array();
  out.push_back(entry("classes", i18n::translate("按项目类别识别（推荐）"),
                      i18n::translate("只找项目里的类别，按每个类别的识别说明和整体规则来，不会多认别的东西")));
  if (list) {
    for (auto& e : *list) {
      // Without a text code the entry is skipped; a missing name falls back to the code.
      if (!e.is_object() || !e.contains("code") || !e["code"].is_string()) continue;
      std::string code = e["code"].get<std::string>();
      std::string name = e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : code;
      std::string desc = e.contains("description") && e["description"].is_string() ? e["description"].get<std::string>() : "";
      out.push_back(entry(std::move(code), std::move(name), std::move(desc)));
    }
  }
  out.push_back(entry("llm", i18n::translate("大模型通用识别"),
                      i18n::translate("按安全隐患类别（消防、电气、环境卫生等）找出画面里的隐患位置，每张图计 1 张大模型额度")));
  return out;
}

Result<json> ai_models(const std::filesystem::path& settings_dir) {
  auto creds = TRY(vistary::require_api_key(settings_dir));
  auto reply = TRY(vistary::get_platform_json(creds.base + "/v1/models", creds.key));
  return ai_model_list(reply);
}

}  // namespace tagloom::ai
