/*
 * Pins the contracts of the support helpers: error passing and wording, strict JSON reading and
 * dumping, Unicode trimming, and file writes and copies. Most tests run a table of inputs through
 * one helper and name the failing input in the message. Failures come back as Result values, so
 * the tests check the error's kind and cause instead of catching exceptions. The file tests work
 * on real files in a temporary directory, and the wording test switches the global language and
 * must put it back.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "support/error.hpp"
#include "support/fs_util.hpp"
#include "support/json_read_options.hpp"
#include "support/json_strict.hpp"
#include "support/unicode.hpp"

namespace support_test {

using namespace tagloom;

namespace {
Result<int> half(int v) {
  if (v % 2) return fail(AppError::message("odd"));
  return v / 2;
}
// TRY yields the value or returns the error from this function at once. With 8 the steps give 4,
// then 2; with 6 the first gives 3 and the second fails with "odd".
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}
}  // namespace

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().cause, "odd");
}

TEST(Error, FormatAndLocalize) {
  i18n::set_language("zh");
  struct Case {
    AppError e;
    std::string plain;
  };
  std::vector<Case> cases = {
      {AppError::database("disk I/O error"), "数据库错误：disk I/O error"},
      {AppError::io("boom"), "文件读写错误：boom"},
      {AppError::json("expected value at line 3 column 7"), "JSON 解析错误：expected value at line 3 column 7"},
      {AppError::image("bad marker"), "图片解码失败：bad marker"},
      {AppError::message("已是 {e}"), "已是 {e}"},
      {AppError::framework("shell says no"), "shell says no"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(format_error(c.e), c.plain);
    EXPECT_EQ(localize_error(c.e), c.plain) << "zh shows the source text";
  }
  i18n::set_language("en");
  EXPECT_EQ(localize_error(AppError::io_errno(ENOENT)), "File read/write error: No such file or directory (os error 2)");
  EXPECT_EQ(localize_error(AppError::message("{e} stays")), "{e} stays");
  // A cause that itself looks like a placeholder is inserted once, not expanded again.
  EXPECT_EQ(localize_error(AppError::database("{e}")), "Database error: {e}");
  // The language is shared by the whole process, so it goes back to zh for whatever test runs
  // next.
  i18n::set_language("zh");
}

TEST(Json, StrictReaderRefusesWhatALooseOneWouldAccept) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {R"({"a": 1})", true, ""},
      {"  {\"a\": 1}\n\t ", true, ""},
      {R"({"a": 1, "a": 2})", false, "duplicate field `a`"},
      {R"({"o": {"k": 1, "k": 1}})", false, "duplicate field `k`"},
      {R"([{"k": 1}, {"k": 2}])", true, ""},  // same key in sibling objects is fine
      {R"({"a": 1} x)", false, "at line 1 column"},
      {"\xEF\xBB\xBF{}", false, "line 1 column 1"},
      {"{\n\n  \"a\": tru\n}", false, "at line 3 column"},
      {"", false, ""},
  };
  for (auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Json);
      // Only a part of the cause is compared, which leaves the parser's own wording free while the
      // duplicate's name or the position stays fixed.
      EXPECT_NE(r.error().cause.find(c.error_part), std::string::npos) << r.error().cause;
    }
  }
}

TEST(Json, OverflowingNumbersCanBeReadAsInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  const JsonReadOptions to_inf{.overflow_to_infinity = true};
  struct Case {
    std::string text;
    std::optional<std::vector<double>> numbers;  // none: refused with the option too
  };
  // The largest double is about 1.8e308, so 1e308 stays finite and 1E+309 does not. Overflow can
  // come from digits alone, as with 400 nines and no exponent, and a zero mantissa stays zero
  // however large its exponent is.
  std::vector<Case> cases = {
      {"[1e400, -1e400, 2, 1E+309, 0.5]", std::vector<double>{inf, -inf, 2, inf, 0.5}},
      {"[" + std::string(400, '9') + ", -" + std::string(400, '9') + ".5]", std::vector<double>{inf, -inf}},
      // too small is zero, as without the option
      {"[1e-400, 0.0001e-400, 0e999999999999]", std::vector<double>{0, 0, 0}},
      {"[1.0e99999999999999999999, 1e308]", std::vector<double>{inf, 1e308}},
      // not a JSON number, however strtod would take it
      {"[1.e400]", std::nullopt},
      {"[01e400]", std::nullopt},
      {"[1e400x]", std::nullopt},
      {"[+1e400]", std::nullopt},
  };
  for (auto& c : cases) {
    auto r = parse_json_strict(c.text, to_inf);
    // Must be an ASSERT: past this point *c.numbers is read whenever parsing succeeded, and it has
    // to hold a value.
    ASSERT_EQ(r.has_value(), c.numbers.has_value()) << c.text;
    if (!r) continue;
    std::vector<double> got;
    for (auto& v : *r) got.push_back(v.get<double>());
    EXPECT_EQ(got, *c.numbers) << c.text;
  }

  // Texts and keys that spell a large number are left alone; the right number becomes infinite.
  auto r = parse_json_strict(R"({"1e400": "1e400 \"2e999\"", "v": [3, {"w": 9e999}], "z": 7})", to_inf);
  ASSERT_TRUE(r) << r.error().cause;
  EXPECT_EQ((*r)["1e400"], "1e400 \"2e999\"");
  EXPECT_EQ((*r)["v"][0], 3);
  EXPECT_EQ((*r)["v"][1]["w"].get<double>(), inf);
  EXPECT_EQ((*r)["z"], 7);

  // Without the option the whole text fails; with it the other checks still hold, at their positions.
  auto plain = parse_json_strict("[1e400]");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().cause.find("number overflow"), std::string::npos) << plain.error().cause;
  // The overflowing number comes before the repeated key, so the duplicate check must still be
  // working after an infinity was taken in.
  auto dup = parse_json_strict(R"({"a": 1e400, "a": 1})", to_inf);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().cause, "duplicate field `a`");
  auto bad = parse_json_strict("[1e400,\n tru]", to_inf);
  ASSERT_FALSE(bad);
  // On the second line a space is column 1 and "tru" fills 2 to 4, so column 5 is the bracket
  // where "true" breaks off. Handling 1e400 must not shift this position.
  EXPECT_NE(bad.error().cause.find("at line 2 column 5"), std::string::npos) << bad.error().cause;
}

TEST(Json, NestingIsCappedWhenReadAndCheckedWithoutRecursion) {
  auto nested = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth, '[', ']')));
  std::string objects;
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth, '}');
  EXPECT_TRUE(parse_json_strict(objects));
  // One level more, or a hundred thousand (which would crash a recursive copy), is refused.
  for (size_t depth : {kMaxJsonDepth + 1, size_t(100000)}) {
    auto r = parse_json_strict("{\"args\": " + nested(depth, '[', ']') + "}");
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
    // The number is written out here while the inputs are sized from kMaxJsonDepth, so a change to
    // the cap has to be matched in this text.
    EXPECT_EQ(r.error().cause, "nesting deeper than 256 levels");
  }

  // A value built in code can be deeper than any text the reader accepts.
  json deep = 1;
  // Each round wraps the value in one more array, giving depth 5000 around a scalar. The move
  // matters: copying would walk the whole nest again every round, recursively.
  for (int i = 0; i < 5000; ++i) deep = json::array({std::move(deep)});
  EXPECT_FALSE(json_depth_within(deep));
  EXPECT_TRUE(json_depth_within(deep, 5000));
  EXPECT_FALSE(json_depth_within(deep, 4999));
  EXPECT_TRUE(json_depth_within(json(3), 0));
  // Depth counts containers, empty ones included: the outer object is 1, the array under "a" 2,
  // the object in it 3 and the empty array under "b" 4. A bare scalar is 0.
  EXPECT_TRUE(json_depth_within(*parse_json_strict(R"({"a": [1, {"b": []}], "c": {}})"), 4));
  EXPECT_FALSE(json_depth_within(*parse_json_strict(R"({"a": [1, {"b": []}], "c": {}})"), 3));
}

TEST(Json, DumpReplacesInvalidUtf8) {
  // A json string takes the bytes unchecked, and the library's plain dump throws on invalid UTF-8
  // by default. dump_json must write U+FFFD for the bad byte and keep its neighbours.
  json j = std::string("a\xFFz");
  EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBDz\"");
}

TEST(Unicode, TrimAndCount) {
  struct Case {
    std::string in, trimmed;
    size_t chars;
  };
  // chars counts code points of the trimmed text, not bytes: 名字 is six bytes in UTF-8 and counts
  // as 2.
  std::vector<Case> cases = {
      {"  cat ", "cat", 3},
      {"\u3000猫\u00A0", "猫", 1},
      {"\t\n\r", "", 0},
      {"a b", "a b", 3},
      {"\u200Bx", "\u200Bx", 2},  // zero-width space is not white space
      {"\u2003名字\u2029", "名字", 2},
  };
  for (auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
    EXPECT_EQ(char_count(trim_unicode(c.in)), c.chars) << c.in;
  }
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_EQ(sanitize_utf8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  testkit::TempDir dir;
  auto p = dir / "settings.json";
  // The first text is longer than the second, so writing over it without truncating would leave a
  // tail behind.
  ASSERT_TRUE(write_file_atomic(p, "first version, longer", 0600));
  ASSERT_TRUE(write_file_atomic(p, "second", 0600));
  EXPECT_EQ(read_file(p).value(), "second");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto missing = write_file_atomic(dir / "no/such/dir/x", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_NE(missing.error().cause.find("(os error 2)"), std::string::npos);
}

// The copy is byte for byte, also where the kernel refuses to copy (a source on another file
// system, where there is one); a refused copy leaves the target as it was, or absent.
TEST(Files, CopyToNewFile) {
  testkit::TempDir dir;
  auto put = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  std::string big(300 * 1024, '\0');
  // 251 is prime, so the pattern repeats every 251 bytes and never lines up with power-of-two
  // blocks: offset 0 holds 0, offset 4096 holds 189. A block copied twice or to the wrong place
  // shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) % 251);
  put(dir / "big", big);
  put(dir / "empty", "");
  std::error_code ec;
  struct Case {
    const char* name;
    fs::path from;
    std::string bytes;
  };
  std::vector<Case> cases = {{"large", dir / "big", big}, {"empty", dir / "empty", ""}};
  char shm[] = "/dev/shm/tagloom-copy-XXXXXX";
  // mkdtemp replaces the X's in place, which is why shm is a writable array. Without /dev/shm this
  // case is left out and the others still run.
  const bool has_shm = fs::is_directory("/dev/shm", ec) && ::mkdtemp(shm);
  if (has_shm) {
    put(fs::path(shm) / "big", big);
    cases.push_back({"another file system", fs::path(shm) / "big", big});
  }
  for (const auto& c : cases) {
    const fs::path to = dir / (std::string("copy of ") + c.name);
    auto fd = copy_to_new_file(c.from, to);
    ASSERT_TRUE(fd) << c.name << ": " << fd.error().cause;
    // The descriptor reads the copy from its start.
    std::string back(c.bytes.size() + 1, '\0');
    // The buffer is one byte longer than expected, so a copy with extra bytes gives a larger
    // count: 307201 against 307200 for the large case.
    EXPECT_EQ(::pread(*fd, back.data(), back.size(), 0), ssize_t(c.bytes.size())) << c.name;
    ::close(*fd);
    EXPECT_EQ(read_file(to).value(), c.bytes) << c.name;
  }
  if (has_shm) fs::remove_all(shm, ec);

  put(dir / "taken", "mine");
  fs::create_directories(dir / "folder");
  struct Refusal {
    const char* name;
    fs::path from, to;
  };
  for (const auto& r : std::vector<Refusal>{{"target exists", dir / "big", dir / "taken"},
                                            {"no source", dir / "absent", dir / "t1"},
                                            {"source is a folder", dir / "folder", dir / "t2"},
                                            {"no target folder", dir / "big", dir / "none/t3"}}) {
    auto fd = copy_to_new_file(r.from, r.to);
    EXPECT_FALSE(fd) << r.name;
    // On success the caller owns the descriptor, so it is closed even when the copy should have
    // been refused.
    if (fd) ::close(*fd);
  }
  EXPECT_EQ(read_file(dir / "taken").value(), "mine");
  EXPECT_FALSE(fs::exists(dir / "t1"));
  // Linux lets a folder be opened for reading, so this refusal can come later than the one for a
  // missing source; the target must be absent all the same.
  EXPECT_FALSE(fs::exists(dir / "t2"));
}

TEST(Files, PathIsWithin) {
  struct Case {
    std::string root, child;
    bool inside;
  };
  // Dots are resolved before comparing, so images/../db is outside and images/sub/../a.jpg inside.
  // The match goes by whole components: imagesX shares the root's text but is another folder.
  std::vector<Case> cases = {
      {"/p/images", "/p/images/a.jpg", true},
      {"/p/images/", "/p/images/a.jpg", true},
      {"/p/images", "/p/images/../db", false},
      {"/p/images", "/p/imagesX/a.jpg", false},
      {"/p/images", "/p/images/sub/../a.jpg", true},
      {"/p/images", "/p", false},
  };
  for (auto& c : cases) EXPECT_EQ(path_is_within(c.root, c.child), c.inside) << c.root << " " << c.child;
}

}  // namespace support_test
