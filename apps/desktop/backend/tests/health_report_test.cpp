/*
 * Pins the stored form of a health report and the keys that identify its findings. The writer is
 * compared with a literal text, the reader is fed edited copies of that text, and round trips tie
 * the two together. Reports and dismissed keys are kept on disk, so a change that breaks these
 * expectations also affects files already written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "health/report.hpp"

namespace health_report_test {

using namespace tagloom;
using namespace tagloom::health;

namespace {

// Fills the report with values that are awkward in JSON: an infinity, a NaN, quotes, a backslash
// and a control character. It must stay in step with kStored, which is the exact text expected for
// it.
HealthReport sample_report() {
  HealthReport r;
  r.created_at = 1700000000;
  r.images_checked = 2;
  r.boxes_checked = 3;
  Issue i;
  i.kind = "tiny_box";
  i.image_id = 3;
  i.label_id = 7;
  // JSON has no infinity or NaN, so this height and the score below are written as null.
  i.bbox = std::array<double, 4>{10.0, 20.5, 5.0, std::numeric_limits<double>::infinity()};
  i.score = std::nan("");
  i.iou = 0.25;
  i.detail = "5×3 \"q\"\\\x01";
  r.issues.push_back(i);
  r.classes.push_back({7, "猫", "#ff0000", 1, 1});
  r.sizes = {{"<8", 1}, {"8\u201316", 0}};
  r.dup_groups = {{1, 2}};
  r.suggestions = {"建议"};
  r.dims[3] = {640, 480};
  return r;
}

// The sample as stored, to be edited by the reader cases.
const std::string kStored =
    R"({"createdAt":1700000000,"imagesChecked":2,"boxesChecked":3,"runId":null,"runName":null,)"
    R"("issues":[{"kind":"tiny_box","imageId":3,"labelId":7,"predLabelId":null,"bbox":[10.0,20.5,5.0,null],)"
    R"("score":null,"iou":0.25,"detail":"5×3 \"q\"\\\u0001","key":""}],)"
    R"("classes":[{"labelId":7,"name":"猫","color":"#ff0000","boxes":1,"images":1}],)"
    R"("sizes":[["<8",1],["8–16",0]],"dupGroups":[[1,2]],"suggestions":["建议"],"dims":{"3":[640,480]}})";

// Changes the first match and throws when there is none. Without that, a reader case whose text no
// longer matched would quietly test the unedited report.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
  return s.replace(at, from.size(), to);
}

}  // namespace

TEST(HealthReport, WriterIsCompactOrderedAndNullsAbsentOrNonFiniteValues) {
  // An exact comparison, so member order and the lack of spaces are part of the format. It also
  // shows that empty advice and an absent predicted name are left out, while absent ids are
  // written as null.
  EXPECT_EQ(health_report_text(sample_report()), kStored);
  HealthReport run = sample_report();
  run.run_id = -4;
  run.run_name = "20240101_120000";
  run.issues.clear();
  run.dims.clear();
  EXPECT_NE(health_report_text(run).find(R"("runId":-4,"runName":"20240101_120000","issues":[])"), std::string::npos);
  // The closing brace right after the empty object shows that dims is the last member.
  EXPECT_NE(health_report_text(run).find(R"("dims":{}})"), std::string::npos);

  // Advice is stored as its source text and values, and a predicted class by the model's name.
  HealthReport told = sample_report();
  // The placeholders stay unfilled beside their values, which allows the advice to be put into
  // another language when the report is loaded.
  told.advice = {{"{n} 个框短边小于 {px} 像素。", {{"n", "3"}, {"px", "8"}}}, {"训练", {}}};
  told.issues[0].pred_label = "person";
  told.issues[0].bbox = std::array<double, 4>{10.0, 20.5, 5.0, 3.25};  // a null value reads back as no box
  auto text = health_report_text(told);
  EXPECT_NE(text.find(R"("suggestions":["建议"],"advice":[{"text":"{n} 个框短边小于 {px} 像素。","values":{"n":"3","px":"8"}},)"
                      R"({"text":"训练","values":{}}],"dims")"),
            std::string::npos)
      << text;
  // predLabel is written between iou and detail, and just when it is set.
  EXPECT_NE(text.find(R"("iou":0.25,"predLabel":"person","detail")"), std::string::npos) << text;
  auto back = parse_health_report(text).value();
  ASSERT_EQ(back.advice.size(), 2u);
  EXPECT_EQ(back.advice[0].values, (std::vector<std::pair<std::string, std::string>>{{"n", "3"}, {"px", "8"}}));
  EXPECT_EQ(back.issues[0].pred_label, "person");
  // Writing what was read must give the same text again, which would reveal a member that the
  // reader drops.
  EXPECT_EQ(health_report_text(back), text);
}

TEST(HealthReport, ReaderTable) {
  // The box's null fourth value cannot be read back, so the readable base has a finite one.
  const std::string base = replace(kStored, "5.0,null]", "5.0,3.25]");
  // If the base itself did not read, the cases below would fail or pass for the wrong reason, so
  // the test stops here.
  ASSERT_TRUE(parse_health_report(base).has_value()) << parse_health_report(base).error().cause;

  struct Case {
    const char* name;
    std::string text;
    // A part of the expected cause, enough to show that the error names the right member without
    // fixing its whole wording.
    const char* error;  // nullptr: reads
  };
  // Reading is lenient about what is absent or unknown and strict about what is present. The run,
  // dims and key may be missing, but a null dims or key is refused. Integers do not accept 5.0,
  // while a score accepts 1. Names in dims must be plain numbers, so "03" fails, and sizes must
  // fit 32 bits: 4294967295 reads, 4294967296 does not.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + base, "expected value"},
      {"trailing text", base + "x", "line 1"},
      {"surrounding whitespace", " \n\t" + base + "\r\n ", nullptr},
      {"issues twice", replace(base, R"("classes":)", R"("issues":[],"classes":)"), "duplicate field `issues`"},
      {"integer as 5.0", replace(base, R"("imageId":3)", R"("imageId":5.0)"), "imageId"},
      {"negative count", replace(base, R"("imagesChecked":2)", R"("imagesChecked":-1)"), "imagesChecked"},
      {"score as integer", replace(base, R"("score":null)", R"("score":1)"), nullptr},
      {"dims name abc", replace(base, R"({"3":[640,480]})", R"({"abc":[640,480]})"), "abc"},
      {"dims name with a leading zero", replace(base, R"({"3":[640,480]})", R"({"03":[640,480]})"), "03"},
      {"advice value a number", replace(base, R"("dims":)", R"("advice":[{"text":"t","values":{"n":3}}],"dims":)"),
       "values"},
      {"advice without text", replace(base, R"("dims":)", R"("advice":[{"values":{}}],"dims":)"), "text"},
      {"dims of three numbers", replace(base, "[640,480]", "[640,480,1]"), "dims"},
      {"dims beyond 32 bits", replace(base, "[640,480]", "[640,4294967296]"), "dims"},
      {"dims at 32 bits", replace(base, "[640,480]", "[0,4294967295]"), nullptr},
      {"dims null", replace(base, R"("dims":{"3":[640,480]})", R"("dims":null)"), "dims"},
      {"dims absent", replace(base, R"(,"dims":{"3":[640,480]})", ""), nullptr},
      {"key null", replace(base, R"("key":"")", R"("key":null)"), "key"},
      {"key absent", replace(base, R"(,"key":"")", ""), nullptr},
      {"run absent", replace(base, R"("runId":null,"runName":null,)", ""), nullptr},
      {"suggestions missing", replace(base, R"("suggestions":["建议"],)", ""), "missing field `suggestions`"},
      {"unknown members", replace(replace(base, R"({"createdAt")", R"({"version":[2],"createdAt")"), R"("kind")",
                                  R"("extra":{"a":1},"kind")"),
       nullptr},
      {"bbox of three", replace(base, "[10.0,20.5,5.0,3.25]", "[10.0,20.5,5.0]"), "bbox"},
      {"sizes count with a fraction", replace(base, R"(["<8",1])", R"(["<8",1.5])"), "sizes"},
      {"sizes pair reversed", replace(base, R"(["<8",1])", R"([1,"<8"])"), "sizes"},
      {"group member as text", replace(base, "[[1,2]]", R"([[1,"2"]])"), "dupGroups"},
      {"not an object", "[]", "HealthReport"},
  };
  for (auto& c : cases) {
    auto r = parse_health_report(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().cause);
    } else {
      // Must stop on failure, since error() below may be asked for just when there is no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, ErrorKind::Json) << c.name;
      EXPECT_NE(r.error().cause.find(c.error), std::string::npos) << c.name << ": " << r.error().cause;
    }
  }

  auto plain = parse_health_report(base).value();
  EXPECT_FALSE(plain.run_id.has_value());
  EXPECT_FALSE(plain.run_name.has_value());
  ASSERT_EQ(plain.dims.size(), 1u);
  EXPECT_EQ(plain.dims.at(3), (std::pair<uint32_t, uint32_t>{640, 480}));
  EXPECT_FALSE(plain.issues[0].score.has_value());
  EXPECT_EQ(plain.issues[0].detail, "5×3 \"q\"\\\x01");
  EXPECT_EQ(plain.sizes[1].first, "8\u201316");

  // An integer in the text becomes a floating-point score.
  auto scored = parse_health_report(replace(base, R"("score":null)", R"("score":1)")).value();
  EXPECT_EQ(scored.issues[0].score, 1.0);
  EXPECT_TRUE(parse_health_report(replace(base, R"(,"dims":{"3":[640,480]})", "")).value().dims.empty());
  EXPECT_EQ(parse_health_report(replace(base, R"(,"key":"")", "")).value().issues[0].key, "");

  // A kind outside the known ones is kept as it is.
  auto odd = parse_health_report(replace(base, R"("kind":"tiny_box")", R"("kind":"blurry")")).value();
  EXPECT_EQ(odd.issues[0].kind, "blurry");
  EXPECT_EQ(issue_key(odd.issues[0]).rfind("blurry:3:", 0), 0u);

  // What the writer makes reads back to the same text.
  EXPECT_EQ(health_report_text(parse_health_report(base).value()), base);
}

// Dismissed findings are stored by key, so different rounding would give the same box a new key
// and bring a dismissed finding back.
TEST(HealthReport, IssueKeyRoundsHalvesToEvenAndKeepsNegativeZero) {
  struct Case {
    std::optional<std::array<double, 4>> box;
    const char* key;
  };
  // Halves go to the even neighbour: 20.5 becomes 20, 5.5 becomes 6, 2.5 becomes 2 and -1.5
  // becomes -2. Small negative values keep their sign as "-0". 1000000.5 is written in full
  // digits, without an exponent. Without a box the key ends after the colon.
  const Case cases[] = {
      {std::array<double, 4>{10.4, 20.5, 5.5, 3.49}, "tiny_box:42:10,20,6,3"},
      {std::array<double, 4>{2.5, 3.5, -1.5, -0.3}, "tiny_box:42:2,4,-2,-0"},
      {std::array<double, 4>{0.5, 1.5, 2.5, -0.4}, "tiny_box:42:0,2,2,-0"},
      {std::array<double, 4>{-0.5, 0, 1e6 + 0.5, 7.51}, "tiny_box:42:-0,0,1000000,8"},
      {std::nullopt, "tiny_box:42:"},
  };
  for (auto& c : cases) {
    Issue i;
    i.kind = "tiny_box";
    i.image_id = 42;
    i.bbox = c.box;
    EXPECT_EQ(issue_key(i), c.key);
  }
  Issue neg;
  neg.kind = "missing";
  // A negative id is written with its sign, and the colon remains although no box follows.
  neg.image_id = -7;
  EXPECT_EQ(issue_key(neg), "missing:-7:");
}

}  // namespace health_report_test
