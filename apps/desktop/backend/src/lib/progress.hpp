#pragma once
// Progress events {done, total} to the page.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"

namespace tagloom::lib {

Status emit_progress(AppHandle& app, std::string_view event, uint64_t done, uint64_t total);

// One line for the assisted-labelling log of the editor ("assist-log"); a failed emit is ignored.
void emit_assist_log(AppHandle& app, const std::string& line);

// One line for the log of the platform features ("vistary-log"); a failed emit is ignored.
void emit_vistary_log(AppHandle& app, const std::string& line);
// The same as a callback, for operations that report lines of their own.
std::function<void(const std::string&)> vistary_log(AppHandle& app);

// About a hundred events for a run from 0 to total, plus every call with done == total.
// Safe to call from several threads at once.
class ProgressEmitter {
 public:
  ProgressEmitter(AppHandle& app, std::string event) : app_(app), event_(std::move(event)) {}
  void emit_progress_throttled(uint64_t done, uint64_t total);
  void operator()(uint64_t done, uint64_t total) { emit_progress_throttled(done, total); }

 private:
  AppHandle& app_;
  std::string event_;
  std::atomic<uint64_t> last_{0};
  std::mutex send_mu_;  // keeps the events that pass in increasing order
  uint64_t sent_ = 0;
};

}  // namespace tagloom::lib
