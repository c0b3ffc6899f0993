#pragma once
#include <mutex>

namespace tagloom::video {
// The ffmpeg child of a running frame extraction, so that it can be stopped.
struct Extractor {
  static constexpr const char* kTypeName = "tloom_lib::video::Extractor";
  std::mutex mu;
};
}  // namespace tagloom::video
