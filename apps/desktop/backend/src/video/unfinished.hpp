#pragma once
// A note in the project for every frame folder an extraction or capture is writing, so that a
// project opened after a crash (or a kill) can remove the frames that never became images.
// The note is a file under .cache/frames-running holding the folder's relative path; while its run
// lives the file is locked, so another process with the same project open leaves it alone.
#include <string>
#include <utility>

#include "state/project.hpp"
#include "support/error.hpp"
#include "support/process.hpp"

namespace tagloom::video {

class UnfinishedFrames {
 public:
  UnfinishedFrames() = default;
  // Notes `rel_folder` ("images/<name>") as being written.
  static Result<UnfinishedFrames> begin(const state::Project& project, const std::string& rel_folder);
  UnfinishedFrames(UnfinishedFrames&& o) noexcept : note_(std::exchange(o.note_, {})), lock_(std::move(o.lock_)) {}
  UnfinishedFrames& operator=(UnfinishedFrames&&) = delete;
  // Removes the note: the run has imported or removed its frames.
  ~UnfinishedFrames();

 private:
  std::string note_;
  Fd lock_;
};

// Called when a project opens: for every note whose run is gone, deletes the frame files of its
// folder that have no image row, the folder when that leaves it empty, and the note. Returns how
// many frame files were removed; failures leave the note for the next opening.
size_t recover_unfinished_frames(state::Project& project);

}  // namespace tagloom::video
