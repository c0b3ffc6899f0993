/*
 * Turns the project's classes into the JSON array sent to the platform, refusing a list that
 * breaks a limit before assembling any of it.
 */
#include "ai/payload.hpp"

#include <string>

#include "annotations/labels.hpp"
#include "i18n/translate.hpp"
#include "support/unicode.hpp"

namespace tagloom::ai {

Result<json> build_class_payload(const std::vector<ClassRule>& classes) {
  if (classes.empty())
    return fail(AppError::message(i18n::translate("项目里还没有类别，先在右侧添加类别（可以写上识别说明）")));
  std::string max = std::to_string(kPayloadClassesMax);
  if (classes.size() > kPayloadClassesMax)
    return fail(AppError::message(i18n::tr("澄眺按类别识别最多支持 {max} 个类别，项目里有 {n} 个",
                                           {{"max", max}, {"n", std::to_string(classes.size())}})));
  for (const auto& c : classes) {
    // The name is measured untrimmed and sent unchanged, because detections are matched to classes
    // by exact name. Thirty characters pass, 31 are refused.
    if (char_count(c.name) <= kPayloadNameMax) continue;
    return fail(AppError::message(i18n::tr("类别名「{name}」超过 {max} 个字，澄眺按类别识别用不了，请改短一些",
                                           {{"name", c.name}, {"max", std::to_string(kPayloadNameMax)}})));
  }
  json out = json::array();
  for (const auto& c : classes) {
    json o = json::object();
    // Long texts are shortened rather than refused. Trimming comes first, so leading blanks use up
    // none of the 500 characters.
    o["description"] = annotations::take_chars(trim_unicode(c.description), kPayloadDescriptionMax);
    o["name"] = c.name;
    o["prompt"] = annotations::take_chars(trim_unicode(c.prompt), kPayloadPromptMax);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tagloom::ai
