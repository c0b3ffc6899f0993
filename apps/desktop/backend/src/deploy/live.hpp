#pragma once
#include <mutex>

namespace tagloom::deploy {
// The live-validation child and its stdin.
struct Live {
  static constexpr const char* kTypeName = "std::sync::Arc<tloom_lib::deploy::Live>";
  std::mutex mu;
};
// Sends {"cmd":"stop"}, waits 300 ms and kills the child; nothing when none runs.
void stop_live(Live& live);
}  // namespace tagloom::deploy
