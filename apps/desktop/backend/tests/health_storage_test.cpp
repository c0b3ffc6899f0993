/*
 * Checks how a stored health report and the list of dismissed findings survive being written to
 * disk and read back. A test writes a report or some keys under the project root, reads them
 * through the loading functions, and compares both the result and the bytes left in the file.
 * Loading is where a report meets the current database and the dismissed keys, so the order is
 * images first, then report and keys, then `load`.
 */
#include <gtest/gtest.h>

#include <thread>

#include "health/storage.hpp"
#include "health_fixtures.hpp"
#include "image_fixtures.hpp"
#include "support/fs_util.hpp"

namespace health_storage_test {

using namespace tagloom;
using namespace tagloom::health;
using namespace tagloom::testkit;

namespace {

// The key is a fixed "stale", so any other key on a loaded issue must have been computed during
// the load.
Issue finding(const char* kind, int64_t image, std::optional<std::array<double, 4>> box = std::nullopt) {
  Issue i;
  i.kind = kind;
  i.image_id = image;
  i.bbox = box;
  i.detail = "d";
  i.key = "stale";
  return i;
}

void store(const HealthProject& p, const HealthReport& r) {
  std::filesystem::create_directories(p.root() / ".cache");
  write_file(health_report_path(p.root()), encode_health_report_json(r).value());
}

// Unwraps only the outer result: an unusable report has to arrive as a success holding an empty
// optional, not as an error.
std::optional<HealthReport> load(HealthProject& p) { return load_health_report(*p.project).value(); }

}  // namespace

TEST(HealthStorage, UnusableStoredReportsLoadAsNone) {
  HealthProject p;
  EXPECT_FALSE(load(p).has_value());  // never checked
  HealthReport r;
  std::string good = encode_health_report_json(r).value();
  std::string without_issues = good;
  // 12 is the length of `"issues":[],`. The text is found only because the report has no issues
  // and another member follows the list.
  without_issues.replace(without_issues.find(R"("issues":[],)"), 12, "");
  for (const std::string& text : {std::string(), std::string("{}"), without_issues, "\xEF\xBB\xBF" + good,
                                  good + " x", std::string("not json")}) {
    std::filesystem::create_directories(p.root() / ".cache");
    write_file(health_report_path(p.root()), text);
    EXPECT_FALSE(load(p).has_value()) << text;
    EXPECT_EQ(read_file(health_report_path(p.root())).value(), text);  // left as it was
  }
  // Whitespace around the JSON is accepted, unlike the byte order mark and the trailing "x" above.
  write_file(health_report_path(p.root()), "\n " + good + "\t\r\n");
  EXPECT_TRUE(load(p).has_value());
}

TEST(HealthStorage, LoadDropsDeletedImagesAndDismissedFindingsAndKeysTheRest) {
  HealthProject p;
  int64_t a = p.add_image("labeled"), b = p.add_image("labeled"), c = p.add_image("todo"), d = p.add_image("todo");
  HealthReport r;
  r.images_checked = 9;
  r.boxes_checked = 12;
  r.issues = {finding("tiny_box", a, std::array<double, 4>{1.5, 2.5, 3, 4}), finding("no_label", 999),
              finding("dup_box", b, std::array<double, 4>{0, 0, 10, 10}), finding("tiny_box", b)};
  // The ids 998 and 999 match no image. The first group shrinks to {a, c}, the second is left with
  // one image and disappears, the third stays whole.
  r.dup_groups = {{a, 998, c}, {b, 999}, {c, d}};
  r.suggestions = {"s"};
  r.dims[999] = {1, 1};
  r.sizes = {{"<8", 2}};
  store(p, r);
  // Keys hold the box in whole numbers with halves going to the even side, so 1.5,2.5,3,4 becomes
  // 2,2,3,4. The first key matches b's duplicate box and hides it; the second differs from a's key
  // only in case and hides nothing.
  add_health_ignore(p.root(), {"dup_box:" + std::to_string(b) + ":0,0,10,10", "TINY_BOX:" + std::to_string(a) + ":2,2,3,4"})
      .value();

  auto got = load(p).value();
  ASSERT_EQ(got.issues.size(), 2u);
  EXPECT_EQ(got.issues[0].key, "tiny_box:" + std::to_string(a) + ":2,2,3,4");  // case counts
  // A finding without a box keeps the final colon with nothing after it.
  EXPECT_EQ(got.issues[1].key, "tiny_box:" + std::to_string(b) + ":");
  EXPECT_EQ(got.dup_groups, (std::vector<std::vector<int64_t>>{{a, c}, {c, d}}));
  // The rest comes back as stored, counts of deleted images included.
  EXPECT_EQ(got.images_checked, 9u);
  EXPECT_EQ(got.boxes_checked, 12u);
  EXPECT_EQ(got.dims.size(), 1u);
  // Nothing is written back.
  EXPECT_EQ(parse_health_report(read_file(health_report_path(p.root())).value()).value().issues[0].key, "stale");

  // With no images left, findings and groups vanish, while the parts not filtered by image stay.
  p.project->db.execute("DELETE FROM images").value();
  auto empty = load(p).value();
  EXPECT_TRUE(empty.issues.empty());
  EXPECT_TRUE(empty.dup_groups.empty());
  EXPECT_EQ(empty.suggestions, std::vector<std::string>{"s"});
  EXPECT_EQ(empty.sizes.size(), 1u);
  EXPECT_EQ(empty.dims.size(), 1u);
}

TEST(HealthStorage, IgnoreListIsSortedByBytesAndPrettyPrinted) {
  HealthProject p;
  const auto file = p.root() / "health_ignore.json";
  add_health_ignore(p.root(), {}).value();
  EXPECT_EQ(read_file(file).value(), "[]");
  add_health_ignore(p.root(), {"b", "a", "b"}).value();
  EXPECT_EQ(read_file(file).value(), "[\n  \"a\",\n  \"b\"\n]");
  // Adding merges with the keys already stored. Byte order puts "B" before "a", "k:10:" before
  // "k:9:" because '1' sorts below '9', and non-ASCII text last.
  add_health_ignore(p.root(), {"k:9:", "k:10:", "B", "类\"x"}).value();
  EXPECT_EQ(read_file(file).value(), "[\n  \"B\",\n  \"a\",\n  \"b\",\n  \"k:10:\",\n  \"k:9:\",\n  \"类\\\"x\"\n]");
  EXPECT_EQ(read_health_ignore(p.root()), (std::unordered_set<std::string>{"a", "b", "B", "k:9:", "k:10:", "类\"x"}));

  // A malformed list counts as empty and is replaced by the new keys alone.
  for (const char* bad : {R"(["a", 1])", R"({"a": 1})", R"(["a"] x)", "\"a\""}) {
    // In turn: a list with a number in it, an object, text after the list, and a bare string.
    write_file(file, bad);
    EXPECT_TRUE(read_health_ignore(p.root()).empty()) << bad;
  }
  add_health_ignore(p.root(), {"z"}).value();
  EXPECT_EQ(read_file(file).value(), "[\n  \"z\"\n]");
}

// Eight threads add 25 distinct keys each to one file, so 200 must remain. Reading, merging and
// writing have to act as one step, or one thread would overwrite another's keys.
TEST(HealthStorage, ConcurrentDismissalsAreAllKept) {
  HealthProject p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // A failed ASSERT here returns from the lambda only, so it ends this thread's loop and the
      // test still reaches the joins.
      for (int k = 0; k < 25; ++k) ASSERT_TRUE(add_health_ignore(p.root(), {std::to_string(t) + "-" + std::to_string(k)}));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_health_ignore(p.root()).size(), 200u);
}

}  // namespace health_storage_test
