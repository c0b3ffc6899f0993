#pragma once
// What the back end needs of the desktop shell: events to the page, the per-user folders, exit.
// The window implements it; tests and the harness use the headless one.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::lib {

inline constexpr const char* kAppIdentifier = "com.dovecrest.tagloom";

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event to the page; thread-safe.
  virtual Status emit(std::string_view event, const json& payload) = 0;
  // XDG config home joined with the identifier (holds settings.json).
  virtual Result<std::filesystem::path> roaming_data_dir();
  // XDG data home joined with the identifier (default root of the Python environment).
  virtual Result<std::filesystem::path> local_data_dir();
  // The folder of the executable.
  virtual Result<std::filesystem::path> resource_dir();
  virtual void exit(int code) = 0;
};

// Events go to a callback; exit is recorded. For the harness and tests.
class HeadlessApp : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view, const json&)>;
  explicit HeadlessApp(EventSink sink = {}) : sink_(std::move(sink)) {}
  Status emit(std::string_view event, const json& payload) override {
    if (sink_) sink_(event, payload);
    return {};
  }
  void exit(int code) override { exit_code_ = code; }
  int exit_code() const { return exit_code_; }

 private:
  EventSink sink_;
  int exit_code_ = -1;
};

}  // namespace tagloom::lib
