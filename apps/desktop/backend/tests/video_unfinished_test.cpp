/*
 * Builds a project folder by hand with frame folders and the notes naming them, then runs the
 * recovery over it while one run is still open. The notes cover a link, a path that climbs out of
 * images/, two plain folders and a leftover .tmp file. What remains on disk and among the notes
 * afterwards shows which were acted on.
 */
#include <gtest/gtest.h>

#include "fake_runtime.hpp"
#include "images/project_dir.hpp"
#include "video/unfinished.hpp"

namespace video_unfinished_test {

using namespace tagloom;
using namespace tagloom::testkit;
namespace fs = std::filesystem;

// Notes come from the project folder, which may come from someone else: only frame files of a
// plain folder under images/ are removed, never through a link, and a live run's folder stays.
TEST(VideoUnfinished, RecoveryRemovesOnlyOrphanFramesOfPlainFolders) {
  FakeRuntime fr;
  auto project = images::create_project_dir(fr.dir(), "proj", "detect").value();
  fs::path images = project->folder / "images", notes = project->folder / ".cache/frames-running";
  fs::create_directories(notes);
  // Sits beside the project, not in it, so both the link and the "images/../outside" note would
  // have to leave images/ to reach it.
  write_text(fr.dir() / "outside/keep.jpg", "x");
  fs::create_directory_symlink(fr.dir() / "outside", images / "link");
  write_text(images / "video_a/a_000001.jpg", "x");
  write_text(images / "video_a/notes.txt", "mine");
  write_text(images / "video_b/b_000001.jpg", "x");
  write_text(images / "video_live/c_000001.jpg", "x");
  struct Note {
    const char* file;
    const char* text;
  } written[] = {{"link.run", "images/link\n"},
                 {"up.run", "images/../outside\n"},
                 {"a.run", "images/video_a\n"},
                 {"b.run", "images/video_b\n"},
                 {"stale.tmp", "images/video_b\n"}};
  for (auto& n : written) write_text(notes / n.file, n.text);
  {
    // Held in its own block: the note lives as long as this object, and the last check needs it
    // gone.
    auto live = video::UnfinishedFrames::begin(*project, "images/video_live").value();
    // video_a and video_b make up the 2, with one frame each; the link, the climbing path and the
    // live folder add nothing.
    EXPECT_EQ(video::recover_unfinished_frames(*project), 2u);
    EXPECT_TRUE(fs::exists(fr.dir() / "outside/keep.jpg"));
    EXPECT_FALSE(fs::exists(images / "video_a/a_000001.jpg"));
    EXPECT_TRUE(fs::exists(images / "video_a/notes.txt")) << "not a frame: stays, and so does its folder";
    EXPECT_FALSE(fs::exists(images / "video_b")) << "emptied, so removed";
    EXPECT_TRUE(fs::exists(images / "video_live/c_000001.jpg")) << "its run still lives";
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(notes)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"video_live.run"});
  }
  EXPECT_TRUE(fs::is_empty(notes)) << "the run's end removes its note";
}

}  // namespace video_unfinished_test
