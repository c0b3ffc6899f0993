/*
 * Checks the helpers behind detection, upload and pull with no platform to talk to: JSON, bytes or
 * paths go in, and boxes, data URLs, metadata text and names come out. The tests run mainly from
 * tables with the expected value beside the input. The encoding test writes pictures to a
 * temporary folder and decodes what would be sent, with two local functions to unpack a data URL
 * and to build PNG chunks. The tests share no state, but the pull test relies on the order in
 * which it makes and drops folders.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "fake_runtime.hpp"
#include "image_fixtures.hpp"
#include "images/decode.hpp"
#include "support/base64.hpp"
#include "vistary/detections.hpp"
#include "vistary/pull.hpp"
#include "vistary/upload.hpp"

namespace vistary_helpers_test {

using namespace tagloom;
namespace fs = std::filesystem;

// Corners come in as x1, y1, x2, y2 in thousandths of the picture and go out as a corner and a
// size in pixels. On 1000 × 1000, [0.125,0,1000,1000] is 999.875 wide, which rounds to 999.88.
// Corners outside the picture are pulled to its edge, and a side under 2 pixels gives no box.
TEST(VistaryDetections, BoxTable) {
  struct Case {
    std::string box;
    double w, h;
    std::string out;  // "x y w h", or "" for none
  };
  // Entries that are not numbers are dropped before the count is checked, so ["a",100,100,200,200]
  // still has its four values, while three or five numbers are refused.
  std::vector<Case> cases = {
      {"[0,0,1000,1000]", 640, 480, "0 0 640 480"},
      {"[-100,-100,1200,1200]", 640, 480, "0 0 640 480"},
      {"[0,0,2,500]", 1000, 1000, "0 0 2 500"},         // exactly 2 pixels wide
      {"[0,0,1.99,500]", 1000, 1000, ""},               // 1.99 pixels
      {"[500,500,501,501]", 1000, 1000, ""},            // 1 × 1
      {"[\"a\",100,100,200,200]", 1000, 1000, "100 100 100 100"},
      {"[100,100,200]", 1000, 1000, ""},
      {"[100,100,200,200,300]", 1000, 1000, ""},
      {"[0.125,0,1000,1000]", 1000, 1000, "0.13 0 999.88 1000"},  // halves away from zero
      {"[600,0,400,1000]", 1000, 1000, ""},              // corners swapped
      {"[0,600,1000,400]", 1000, 1000, ""},
      {"[null,true,{},0,0,500,500]", 100, 100, "0 0 50 50"},
      {"{\"x\":1}", 100, 100, ""},
      {"\"0,0,1,1\"", 100, 100, ""},
  };
  for (auto& c : cases) {
    auto b = vistary::read_detection_box(json::parse(c.box), c.w, c.h);
    std::string got = b ? fmt::format("{} {} {} {}", b->x, b->y, b->w, b->h) : "";
    EXPECT_EQ(got, c.out) << c.box;
  }
}

// A name that is not a text gives way to the label, and with neither the box stays under an empty
// name. A confidence that is missing or is a text counts as 1. Entries without a usable box drop
// out and the rest keep their order: "tiny" would be 1/1000 of 200 pixels, 0.2 wide.
TEST(VistaryDetections, NamesConfidencesAndOrder) {
  auto list = json::parse(R"([
    {"box":[0,0,500,500],"name":"person","label":"ignored","confidence":0.5},
    {"box":[0,0,500,500],"name":3,"label":"car"},
    {"box":[0,0,500,500],"name":null},
    {"box":[0,0,500,500],"name":"","confidence":"0.8"},
    {"box":[0,0,500,500],"label":"dog","confidence":1.7},
    {"box":[0,0,500,500],"name":"huge","confidence":1e308},
    {"name":"no box"},
    "text",
    {"box":[0,0,1,1],"name":"tiny"},
    {"box":[500,500,1000,1000],"name":"last","confidence":-2}])");
  auto d = vistary::detections_to_boxes(list, 200, 100);
  std::vector<std::string> got;
  for (auto& x : d) got.push_back(fmt::format("{}:{}:{} {} {} {}", x.name, x.confidence, x.x, x.y, x.w, x.h));
  // Scores outside [0, 1] are brought into it.
  EXPECT_EQ(got, (std::vector<std::string>{"person:0.5:0 0 100 50", "car:1:0 0 100 50", ":1:0 0 100 50",
                                            "dog:1:0 0 100 50", "huge:1:0 0 100 50", "last:0:100 50 100 50"}));
  for (auto v : {json::object(), json(nullptr), json("x")}) EXPECT_TRUE(vistary::detections_to_boxes(v, 10, 10).empty());
}

namespace {
// The JPEG inside a data URL, decoded.
images::Decoded sent_picture(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  auto bytes = base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  EXPECT_EQ(images::format_from_signature(*bytes), images::ImageFormat::Jpeg);
  auto d = images::decode_image(*bytes, "x.jpg");
  // EXPECT is used because ASSERT needs a function that returns void. After a failed decode the
  // caller gets an empty picture, so this returns a value on both paths.
  EXPECT_TRUE(d) << (d ? "" : d.error().cause);
  return d ? std::move(*d) : images::Decoded{};
}

// Frames data as a PNG chunk. The length counts the data alone, but the checksum covers the kind
// as well, so IEND with no data has length 0, a checksum over its four letters and 12 bytes in
// total.
std::string png_chunk(const std::string& kind, const std::string& data) {
  std::string c = kind + data;
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return be32(uint32_t(data.size())) + c + be32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(c.data()), uInt(c.size()))));
}
}  // namespace

TEST(VistaryEncoding, SizesFormatsAndRefusals) {
  testkit::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    double w, h;           // reported
    uint32_t sw, sh;       // sent
  };
  auto rgba = testkit::quadrants(30, 20, 4);
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0;  // fully transparent
  // The longer side sent is brought down to 2048 and smaller pictures are not enlarged. A 3000 × 1
  // picture would shrink to a height of 0.68 and is sent with 1; 1000 × 3000 gives 1000 × 2048 /
  // 3000 = 682.67, sent as 683. The reported size stays that of the upright original.
  std::vector<Case> cases = {
      {"4000x3000 jpeg", testkit::jpeg_bytes(testkit::quadrants(4000, 3000, 3), 4000, 3000, 3, 80), 4000, 3000, 2048, 1536},
      {"3000x1 png", testkit::png_bytes({3000, 1, PNG_COLOR_TYPE_RGB, 8, testkit::quadrants(3000, 1, 3)}), 3000, 1, 2048, 1},
      {"2048x100 png", testkit::png_bytes({2048, 100, PNG_COLOR_TYPE_GRAY, 8, testkit::quadrants(2048, 100, 1)}), 2048, 100, 2048, 100},
      {"png with alpha", testkit::png_bytes({30, 20, PNG_COLOR_TYPE_RGBA, 8, rgba}), 30, 20, 30, 20},
      // Stored 40 × 20 and turned a quarter: upright it is 20 × 40.
      {"exif orientation 6", testkit::with_exif(testkit::jpeg_bytes(testkit::quadrants(40, 20, 3), 40, 20), 6), 20, 40, 20, 40},
      {"exif, large", testkit::with_exif(testkit::jpeg_bytes(testkit::quadrants(3000, 1000, 3), 3000, 1000, 3, 70), 8), 1000, 3000, 683, 2048},
  };
  for (auto& c : cases) {
    // The .bin ending gives no hint of the format, which has to come from the bytes.
    auto file = dir.path() / (c.name + ".bin");
    testkit::write_file(file, c.bytes);
    auto r = vistary::encode_image_data_url(file);
    ASSERT_TRUE(r) << c.name << ": " << r.error().cause;
    EXPECT_EQ(r->width, c.w) << c.name;
    EXPECT_EQ(r->height, c.h) << c.name;
    auto sent = sent_picture(r->data_url);
    EXPECT_EQ(sent.width, c.sw) << c.name;
    EXPECT_EQ(sent.height, c.sh) << c.name;
    EXPECT_EQ(sent.image.type, images::PixelType::Rgb8) << c.name;
  }

  // A header that declares a picture far beyond the decoder's limit, a file that is no picture,
  // and no file.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Declares 3.6 billion pixels in a file of 65 bytes. The chunk checksums are correct, so the
  // refusal cannot come from a checksum error. Explicit lengths keep the zero bytes in the
  // literals, which would otherwise end the string.
  std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) +
                     png_chunk("IHDR", be32(60000) + be32(60000) + std::string("\x08\x02\x00\x00\x00", 5)) +
                     png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + png_chunk("IEND", "");
  testkit::write_file(dir.path() / "bomb.png", bomb);
  testkit::write_file(dir.path() / "text.jpg", "not a picture");
  auto b = vistary::encode_image_data_url(dir.path() / "bomb.png");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ErrorKind::Image);
  auto t = vistary::encode_image_data_url(dir.path() / "text.jpg");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::Image);
  auto m = vistary::encode_image_data_url(dir.path() / "missing.jpg");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Io);
}

TEST(VistaryUpload, MetaTable) {
  json eval_full = json::parse(R"({"thresholds":{"best":{"conf":0.01}},"precision":0.7,"recall":0.6})");
  struct Case {
    std::string name;
    json config;
    std::optional<double> map50;
    json eval;
    std::string typed;
    std::string meta;
  };
  // inputSize accepts an integer: "640" and 640.0 become null. The recommended confidence is held
  // between 0.05 and 0.95, so 0.01 becomes 0.05 and 0.99 becomes 0.95. Values missing at the top
  // of the evaluation are taken from val or test, and texts are skipped: precision "0.9" gives way
  // to val's 0.4. The description shows mAP50 with three places, while the metrics keep it whole.
  std::vector<Case> cases = {
      {"full", {{"imgSize", 640}}, 0.81234, eval_full, "  我的模型 ",
       R"({"classes":["a","b"],"description":"Tagloom 训练（r1），mAP50 0.812","format":"tagloom-det","inputSize":640,)"
       R"("metrics":{"map50":0.81234,"precision":0.7,"recall":0.6},"name":"我的模型","recommendedConf":0.05,"source":"tagloom","task":"detect"})"},
      {"no eval, blank name", {{"imgSize", "640"}}, std::nullopt, nullptr, " \t ",
       R"({"classes":["a","b"],"description":"Tagloom 训练（r1），mAP50 —","format":"tagloom-det","inputSize":null,)"
       R"("metrics":{"map50":null,"precision":null,"recall":null},"name":"工地 r1","recommendedConf":null,"source":"tagloom","task":"detect"})"},
      {"val paths, text skipped", {{"imgSize", 640.0}}, 0.5,
       json::parse(R"({"precision":"0.9","val":{"precision":0.4,"recall":0.3,"thresholds":{"best":{"conf":0.99}}}})"), "m",
       R"({"classes":["a","b"],"description":"Tagloom 训练（r1），mAP50 0.500","format":"tagloom-det","inputSize":null,)"
       R"("metrics":{"map50":0.5,"precision":0.4,"recall":0.3},"name":"m","recommendedConf":0.95,"source":"tagloom","task":"detect"})"},
      {"test path, middle conf", json(nullptr), std::nullopt, json::parse(R"({"test":{"thresholds":{"best":{"conf":0.5}}}})"), "m",
       R"({"classes":["a","b"],"description":"Tagloom 训练（r1），mAP50 —","format":"tagloom-det","inputSize":null,)"
       R"("metrics":{"map50":null,"precision":null,"recall":null},"name":"m","recommendedConf":0.5,"source":"tagloom","task":"detect"})"},
  };
  for (auto& c : cases) {
    // A typed name that is blank after trimming is replaced by the third and second values joined,
    // "工地 r1".
    vistary::UploadMetaInput in{json::array({"a", "b"}), "r1", "工地", "detect", c.config, c.map50, c.eval, c.typed};
    EXPECT_EQ(dump_json(vistary::upload_meta(in)), c.meta) << c.name;
  }
  EXPECT_EQ(vistary::megabytes_text(150ull * 1048576), "150.0");
  EXPECT_EQ(vistary::megabytes_text(1572864), "1.5");
  EXPECT_EQ(vistary::megabytes_text(0), "0.0");
}

TEST(VistaryPull, AddressesNamesAndFolders) {
  EXPECT_EQ(vistary::query_escape("a b&c=d/é~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
  EXPECT_EQ(vistary::alarm_page_url("https://p", 5000, 200, std::nullopt, std::nullopt), "https://p/v1/alarms?since=5000&limit=200");
  // An empty model is left out like an unset one, but an empty cursor is still sent.
  EXPECT_EQ(vistary::alarm_page_url("https://p", 0, 50, std::string(""), std::string("")), "https://p/v1/alarms?since=0&limit=50&cursor=");
  EXPECT_EQ(vistary::alarm_page_url("https://p", 0, 1, std::string("m&x=1"), std::string("c#2")),
            "https://p/v1/alarms?since=0&limit=1&model=m%26x%3D1&cursor=c%232");
  std::time_t now = 1700000000;
  // Times are in milliseconds. 0 days count as one day, and a span that reaches back past 1970
  // stops at 0 instead of turning negative.
  EXPECT_EQ(vistary::alarm_since(now, 0), (now - 86400) * 1000);
  EXPECT_EQ(vistary::alarm_since(now, 1), (now - 86400) * 1000);
  EXPECT_EQ(vistary::alarm_since(now, 7), (now - 7 * 86400) * 1000);
  EXPECT_EQ(vistary::alarm_since(now, 4294967295u), 0);
  struct Name {
    uint64_t k;
    json id;
    std::string file;
  };
  // The id's text is reduced to its ASCII letters and digits, so "../../x" comes down to x. When
  // nothing is left the name is "alarm". An id that is not a text goes through its JSON form
  // first, which gives "null" and "a1".
  for (auto& c : std::vector<Name>{{1, 12345, "1_12345.jpg"},
                                   {2, "a/b:c", "2_abc.jpg"},
                                   {3, "告警", "3_alarm.jpg"},
                                   {4, nullptr, "4_null.jpg"},
                                   {5, "../../x", "5_x.jpg"},
                                   {6, json::object({{"a", 1}}), "6_a1.jpg"}})
    EXPECT_EQ(vistary::alarm_file_name(c.k, c.id), c.file) << dump_json(c.id);

  // Pulls of one second get names of their own, passing over folders images/ holds already; a
  // pull's folder goes with it.
  testkit::TempDir dir;
  auto a = vistary::make_pull_folder(dir.path(), now);
  // Wrapped in an optional so that this folder can be destroyed while the first one stays.
  auto b = std::make_optional(vistary::make_pull_folder(dir.path(), now));
  ASSERT_TRUE(a && *b);
  std::string first = a->name();
  EXPECT_TRUE(first.starts_with("vistary_2023")) << first;
  EXPECT_EQ(a->dir(), dir.path() / ".cache/downloads" / first);
  EXPECT_EQ((*b)->name(), first + "_2");
  // The plain name and _2 are still held by a and b, and _3 is now taken in images/, which leaves
  // _4.
  fs::create_directories(dir.path() / "images" / (first + "_3"));
  auto c = vistary::make_pull_folder(dir.path(), now);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), first + "_4");
  fs::path gone = (*b)->dir();
  EXPECT_TRUE(fs::is_directory(gone));
  b.reset();
  EXPECT_FALSE(fs::exists(gone));
}

TEST(VistaryHelpers, PictureLooksWhole) {
  std::string jpeg = testkit::jpeg_bytes(testkit::quadrants(32, 24, 3), 32, 24);
  // A scan that the first FF D9 of an Exif thumbnail in the header must not seem to end.
  std::string thumb = std::string("\xFF\xE1\x00\x08Exif", 8) + std::string("\xFF\xD9", 2);
  std::string with_thumb = jpeg.substr(0, 2) + thumb + jpeg.substr(2);
  struct Case {
    std::string name, bytes;
    bool whole;
  };
  // Cutting 3 bytes removes the end marker and one byte of the scan. Cutting 2 from the other
  // picture leaves the thumbnail's FF D9 in place, so a plain search for those bytes would call it
  // whole. Data that is not a JPEG passes, empty data included, since the check is about JPEGs cut
  // short.
  for (auto& c : std::vector<Case>{{"whole", jpeg, true},
                                   {"bytes after the end", jpeg + "trailing", true},
                                   {"a thumbnail's end in the header", with_thumb, true},
                                   {"cut in the scan", jpeg.substr(0, jpeg.size() - 3), false},
                                   {"thumbnail, then cut", with_thumb.substr(0, with_thumb.size() - 2), false},
                                   {"cut in the header", jpeg.substr(0, 40), false},
                                   {"start only", jpeg.substr(0, 2), false},
                                   {"not a JPEG", "<html></html>", true},
                                   {"empty", "", true}})
    EXPECT_EQ(vistary::picture_looks_whole(c.bytes), c.whole) << c.name;
}

}  // namespace vistary_helpers_test
