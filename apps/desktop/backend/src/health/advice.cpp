/*
 * Turns the results of a health check into advice sentences. build_health_advice picks templates
 * and keeps their values beside them, and advice_text turns one such pair into finished text.
 * render_health_texts uses the stored pairs to write a report's texts again in another language
 * without a new check.
 */
#include "health/advice.hpp"

#include <algorithm>

#include "health/compare.hpp"
#include "i18n/translate.hpp"

namespace tagloom::health {

namespace {
Advice advice(std::string text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  Advice a{std::move(text), {}};
  // Elements of an initializer_list are const, so the values are copied rather than moved.
  for (auto& [k, v] : values) a.values.emplace_back(std::string(k), v);
  return a;
}
}  // namespace

std::vector<Advice> build_health_advice(const std::vector<ClassStat>& classes, const std::vector<Issue>& issues,
                                        const std::vector<std::vector<int64_t>>& groups, uint64_t images_checked,
                                        bool with_run) {
  std::vector<Advice> out;
  int64_t f = 0;
  for (auto& c : classes) f = std::max(f, c.boxes);
  for (auto& c : classes) {
    const int64_t n = c.boxes;
    // Names classes with less than a fifth of the largest count. With f = 100, n = 19 qualifies
    // and n = 20 does not. For n = 10 it asks for 100 / 3 - 10 = 23 more; for n = 15 the
    // difference is 18, so the floor of 20 applies. A class without boxes is named here or not at
    // all, since the next branch starts at 1.
    if (f >= 20 && 5 * n < f) {
      int64_t more = std::max(f / 3 - n, int64_t(20));
      out.push_back(advice("「{name}」只有 {n} 个框，最多的类别有 {max} 个。样本太少模型容易漏检，建议再标 {more} 个以上。",
                             {{"name", c.name},
                              {"n", std::to_string(n)},
                              {"max", std::to_string(f)},
                              {"more", std::to_string(more)}}));
    } else if (n >= 1 && n <= 29) {
      // 29, although the text asks for 100: only clearly thin classes are named.
      out.push_back(advice("「{name}」只有 {n} 个框，建议每个类别至少 100 个框再训练。",
                             {{"name", c.name}, {"n", std::to_string(n)}}));
    }
  }
  auto count = [&](std::string_view kind) {
    return std::count_if(issues.begin(), issues.end(), [&](const Issue& i) { return i.kind == kind; });
  };
  if (auto t = count("tiny_box"); t > 0)
    out.push_back(advice("{n} 个框短边小于 {px} 像素。远处的小目标建议在训练时用更大的输入尺寸（960 或 1280），实在看不清的可以删掉。",
                           {{"n", std::to_string(t)}, {"px", std::to_string(int(kTinyBoxSide))}}));
  size_t dup = 0;
  // Groups of 3 and 2 images give 2 + 1 = 3 spare ones. No group may be empty: the unsigned
  // subtraction would wrap around.
  for (auto& g : groups) dup += g.size() - 1;
  if (dup > 0)
    out.push_back(advice("有 {groups} 组近似重复的图片（多出 {dup} 张）。重复图片分到验证集会让评估结果虚高，建议每组只留一张。",
                           {{"groups", std::to_string(groups.size())}, {"dup", std::to_string(dup)}}));
  auto m = count("missing"), w = count("wrong_class");
  if (m + w > 0)
    out.push_back(advice("模型发现 {m} 处疑似漏标、{w} 处疑似标错类别。修正后重新训练，效果通常会明显提升。",
                           {{"m", std::to_string(m)}, {"w", std::to_string(w)}}));
  if (!with_run && images_checked > 0)
    out.push_back(advice("训练一个模型后再体检，可以自动找出漏标、错标和框画偏的地方。", {}));
  return out;
}

// Translation comes before filling, so the lookup sees the template with its placeholders and not
// the numbers of one report.
std::string advice_text(const Advice& a) { return i18n::fill(i18n::translate(a.text), a.values); }

std::vector<std::string> build_health_suggestions(const std::vector<ClassStat>& classes,
                                                  const std::vector<Issue>& issues,
                                                  const std::vector<std::vector<int64_t>>& groups,
                                                  uint64_t images_checked, bool with_run) {
  std::vector<std::string> out;
  for (auto& a : build_health_advice(classes, issues, groups, images_checked, with_run)) out.push_back(advice_text(a));
  return out;
}

void render_health_texts(HealthReport& r) {
  LabelNames names;
  for (auto& c : r.classes) names[c.label_id] = c.name;
  // An empty text leaves the stored detail as it was.
  for (auto& i : r.issues)
    if (auto text = finding_text(i, names); !text.empty()) i.detail = std::move(text);
  if (!r.advice.empty()) {
    // Rebuilt from scratch, so the suggestions keep the order of the advice and do not pile up on
    // repeated calls.
    r.suggestions.clear();
    for (auto& a : r.advice) r.suggestions.push_back(advice_text(a));
  } else {
    // A report from before the advice was stored: a sentence without values still translates.
    for (auto& s : r.suggestions) s = i18n::translate(s);
  }
}

}  // namespace tagloom::health
