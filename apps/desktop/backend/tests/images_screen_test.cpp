// The screen rendition of large pictures: its size, the reduced decode, the cache under
// .cache/screen, its removal with the thumbnail, and what a broken file gives.
#include <gtest/gtest.h>

#include <thread>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "image_fixtures.hpp"
#include "images/catalog.hpp"
#include "images/delete.hpp"
#include "images/import.hpp"
#include "images/project_dir.hpp"
#include "images/screen.hpp"
#include "images/thumbnail.hpp"
#include "protocol/tg.hpp"
#include "support/fs_util.hpp"

namespace images_screen_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

namespace {

// A fresh project in a temporary folder, shared with the AppState so that direct calls and served
// requests see the same data. Members are destroyed in reverse order, so dir, declared first,
// outlives the project and the app that use its files.
struct Project {
  TempDir dir;
  std::shared_ptr<state::Project> project;
  state::AppState app;
  Project() {
    project = images::create_project_dir(dir.path(), "proj", "detect").value();
    app.project = project;
  }
  // Writes the bytes as a source file, imports it and returns the new image's id, which the import
  // reports by source path. It throws on failure because a gtest ASSERT cannot be used in a
  // function that returns a value.
  int64_t add(const std::string& name, const std::string& bytes) {
    fs::path p = dir / "src" / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    auto r = images::add_image_files(*project, {p}, true, std::nullopt, {});
    if (!r || r->ids.empty()) throw std::runtime_error("import failed");
    return r->ids.at(p);
  }
  std::string stored(int64_t id) {
    // The database is reached through the lock, which is held until the path has been read.
    auto l = project->lock();
    return l.db.query_value<std::string>("SELECT path FROM images WHERE id = " + std::to_string(id)).value();
  }
  fs::path cache() const { return project->folder / ".cache/screen"; }
  // Counts every entry, temporary files included. A missing folder sets ec and gives 0, so this
  // works before the first rendition is made.
  size_t cached() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(cache(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

// The colour of the rendition's pixel at a fraction of its size.
Rgb at(const images::DecodedImage& img, double fx, double fy) {
  // Fractions must stay below 1, or the index runs past the last column or row. The offset below
  // assumes packed rows of three bytes per pixel.
  size_t x = size_t(fx * img.width), y = size_t(fy * img.height);
  const uint8_t* p = img.data.data() + (y * img.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// The colours pass through lossy JPEG on the way, so each channel may be off by up to 12.
void expect_near(Rgb got, Rgb want) {
  EXPECT_NEAR(got.r, want.r, 12);
  EXPECT_NEAR(got.g, want.g, 12);
  EXPECT_NEAR(got.b, want.b, 12);
}

}  // namespace

TEST(ScreenRendition, FitsTheLongestSideAndNeverEnlarges) {
  // w and h go in, tw and th are the fitted size, and own tells whether the picture needs a
  // rendition of its own.
  struct Case {
    uint32_t w, h, tw, th;
    bool own;
  };
  // 6000 x 4000 scales by 2048/6000, and the 1365.3 of the short side becomes 1365. For 9000 x 2
  // the short side would be 0.46 and is held at 1. A longest side of exactly 2048 already fits.
  for (auto c : std::vector<Case>{{6000, 4000, 2048, 1365, true},
                                  {4000, 6000, 1365, 2048, true},
                                  {2049, 2049, 2048, 2048, true},
                                  {9000, 2, 2048, 1, true},
                                  {2048, 1536, 2048, 1536, false},
                                  {640, 480, 640, 480, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(images::screen_size(c.w, c.h), (std::pair{c.tw, c.th}));
    EXPECT_EQ(images::wants_screen_rendition(c.w, c.h), c.own);
  }
}

TEST(ScreenRendition, DecodedAtAReducedScaleUprightAndInPlace) {
  // 4200 × 2100 halves to 2100 × 1050, still above the fitted 2048 × 1024; the thumbnail's
  // twofold margin would have kept the full size.
  const std::string jpeg = jpeg_bytes(quadrants(4200, 2100, 3), 4200, 2100);
  images::DecodeOptions once{images::kScreenSide};
  once.oversample = 1;
  auto reduced = images::decode_image(jpeg, "a.jpg", once);
  ASSERT_TRUE(reduced);
  // image.width is the size of the decoded pixels, while width stays that of the picture in the
  // file.
  EXPECT_EQ(reduced->image.width, 2100u);
  EXPECT_EQ(reduced->width, 4200u);
  // The default margin asks for twice 2048, that is 4096, which the halved 2100 does not reach.
  auto twice = images::decode_image(jpeg, "a.jpg", images::DecodeOptions{images::kScreenSide});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->image.width, 4200u);

  TempDir dir;
  struct Case {
    std::string bytes;
    uint32_t w, h;
    Rgb tl, tr, bl, br;
  };
  // Orientation 6 turns the picture a quarter clockwise: bottom-left (blue) comes to the top left.
  std::vector<Case> cases = {{jpeg, 2048, 1024, kRed, kGreen, kBlue, kWhite},
                             {with_exif(jpeg, 6), 1024, 2048, kBlue, kRed, kWhite, kGreen}};
  for (auto& c : cases) {
    // Both cases write to the same path, so the second call also has to replace an existing file.
    fs::path out = dir / "r.jpg";
    ASSERT_TRUE(images::make_screen_rendition(c.bytes, "a.jpg", out));
    auto img = images::open_image(out);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, c.w);
    ASSERT_EQ(img->height, c.h);
    // The samples lie in the middle of each quadrant, away from the borders where scaling mixes
    // the colours.
    expect_near(at(*img, 0.25, 0.25), c.tl);
    expect_near(at(*img, 0.75, 0.25), c.tr);
    expect_near(at(*img, 0.25, 0.75), c.bl);
    expect_near(at(*img, 0.75, 0.75), c.br);
  }
}

TEST(ScreenRendition, ServedFromTheCacheAndRemovedWithTheThumbnail) {
  // The message for a missing picture is compared in Chinese further down, so the language is
  // fixed first.
  i18n::set_language("zh");
  Project p;
  const int64_t big = p.add("big.jpg", jpeg_bytes(quadrants(2600, 1300, 3), 2600, 1300));
  const std::string png = png_bytes({40, 30, PNG_COLOR_TYPE_RGB, 8, quadrants(40, 30, 3)});
  const int64_t small = p.add("small.png", png);

  auto r = protocol::serve_image(p.app, "/screen/" + std::to_string(big));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
  auto d = images::decode_image(r.body, "x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 2048u);
  EXPECT_EQ(d->height, 1024u);
  ASSERT_EQ(p.cached(), 1u);

  // Once made it is what is served: the picture is not decoded again.
  fs::path file = fs::directory_iterator(p.cache())->path();
  // These bytes are no JPEG, so they can come back only if the cached file is sent as it stands.
  write_file(file, "cached bytes");
  EXPECT_EQ(protocol::serve_image(p.app, "/screen/" + std::to_string(big)).body, "cached bytes");

  // A picture that fits is its own rendition and leaves nothing in the cache.
  auto s = protocol::serve_image(p.app, "/screen/" + std::to_string(small));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
  // The imported bytes come back unchanged, still as PNG and without a new encoding.
  EXPECT_EQ(s.body, png);
  EXPECT_EQ(p.cached(), 1u);
  EXPECT_EQ(protocol::serve_image(p.app, "/screen/99").body, "图片不存在：99");

  // The thumbnail is requested before the delete so that there is one to remove along with the
  // rendition.
  ASSERT_EQ(protocol::serve_image(p.app, "/thumb/" + std::to_string(big)).status, 200);
  ASSERT_TRUE(images::delete_images_task(*p.project, images::DeleteIds{{big}}));
  EXPECT_EQ(p.cached(), 0u);
  EXPECT_FALSE(fs::exists(file));
  size_t thumbs = 0;
  for (auto& e : fs::directory_iterator(p.project->folder / ".cache/thumbs"))
    thumbs += e.path().filename().string().ends_with(".jpg");
  EXPECT_EQ(thumbs, 1u);  // the small picture's only
}

TEST(ScreenRendition, BrokenFileFailsWithoutACacheEntryAndIsMadeOnceMended) {
  i18n::set_language("zh");
  Project p;
  const std::string good = jpeg_bytes(quadrants(2600, 1300, 3), 2600, 1300);
  const int64_t id = p.add("big.jpg", good);
  const fs::path file = images::resolve_stored_path(p.project->folder, p.stored(id));
  // The import needs a readable picture, so the stored file is spoiled only afterwards.
  write_file(file, std::string(5000, 'x'));
  auto r = protocol::serve_image(p.app, "/screen/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(p.cached(), 0u);  // no rendition and no temporary file left behind

  write_file(file, good);
  // Requests at once share one decode and all get the same picture.
  std::vector<std::string> bodies(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < bodies.size(); ++i)
    ts.emplace_back([&, i] { bodies[i] = protocol::serve_image(p.app, "/screen/" + std::to_string(id)).body; });
  for (auto& t : ts) t.join();
  // Checked first, since six equal error texts would pass the comparison below.
  ASSERT_TRUE(images::decode_image(bodies[0], "x"));
  for (auto& b : bodies) EXPECT_EQ(b, bodies[0]);
  // Six requests leave one file, with no duplicate or temporary one beside it.
  EXPECT_EQ(p.cached(), 1u);
}

}  // namespace images_screen_test
