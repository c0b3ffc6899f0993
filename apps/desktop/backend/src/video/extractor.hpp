#pragma once
// The ffmpeg children of running stream captures, so that they can be stopped.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/process.hpp"

namespace tagloom::video {

// One capture's ffmpeg, shared between the capture and the Extractor. The lock guards the child:
// the capture polls for its end under it and a stop kills it under it, so a kill never reaches a
// process that was already reaped (its id may belong to another program by then).
struct CaptureProcess {
  explicit CaptureProcess(Child c) : child(std::move(c)) {}
  std::mutex mu;
  Child child;
  // Kills the child's process group unless it has been reaped.
  void kill();
};

struct Extractor {
  static constexpr const char* kTypeName = "tloom_lib::video::Extractor";
  std::mutex mu;
  std::vector<std::shared_ptr<CaptureProcess>> running;
};

// Registers a capture's process.
void add_running_extraction(Extractor& ex, std::shared_ptr<CaptureProcess> p);
// Removes that one capture's process (and no other).
void remove_running_extraction(Extractor& ex, const std::shared_ptr<CaptureProcess>& p);
// Kills every registered capture's ffmpeg and empties the list. Never fails.
void stop_extract(Extractor& ex);

}  // namespace tagloom::video
