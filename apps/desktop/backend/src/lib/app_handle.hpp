#pragma once
// What the back end needs of the desktop shell: events to the page, desktop notifications, the
// window's attention, the per-user folders, exit. The window implements it; tests and the harness
// use the headless one.
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::lib {

inline constexpr const char* kAppIdentifier = "com.dovecrest.tagloom";

// The pieces of an event's text as one text.
std::string join_parts(std::span<const std::string_view> parts);

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event to the page; thread-safe.
  virtual Status emit(std::string_view event, const json& payload) = 0;
  // The same with the payload already written as one valid JSON value: a large one read from a
  // worker goes on without being parsed and written again. By default parsed and sent by emit.
  virtual Status emit_text(std::string_view event, std::string_view payload);
  // The same with that text in pieces, one after the other: a large piece is passed on without
  // being copied into one text first. By default joined and sent by emit_text.
  virtual Status emit_text_parts(std::string_view event, std::span<const std::string_view> parts);
  // A desktop notification ("Tagloom 训练完成"); thread-safe. Does nothing where the desktop shows none.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Marks the window as wanting the user (task bar, window list) until it gets the focus; thread-safe.
  virtual void request_attention() = 0;
  // XDG config home joined with the identifier (holds settings.json).
  virtual Result<std::filesystem::path> roaming_data_dir();
  // XDG data home joined with the identifier (default root of the Python environment).
  virtual Result<std::filesystem::path> local_data_dir();
  // The folder of the executable.
  virtual Result<std::filesystem::path> resource_dir();
  virtual void exit(int code) = 0;
  // Ends the program as exit(0) does, then starts it again with the same arguments (after an
  // installed update). The headless one only records it and returns.
  virtual void restart() = 0;
};

// Events go to a callback; notifications and attention requests are recorded as
// {"notify": {title, body}}, {"attention": true}, {"exit": code} and {"restart": true} and handed
// to a second callback. For the harness and tests.
class HeadlessApp : public AppHandle {
 public:
  using EventSink = std::function<void(std::string_view, const json&)>;
  using ShellSink = std::function<void(const json&)>;
  using TextSink = std::function<void(std::string_view, std::string_view)>;
  using PartsSink = std::function<void(std::string_view, std::span<const std::string_view>)>;
  // Without a `text` sink, text payloads are parsed and handed to `sink`; without a `parts` sink,
  // pieces are joined and handled as one text.
  explicit HeadlessApp(EventSink sink = {}, ShellSink shell = {}, TextSink text = {}, PartsSink parts = {})
      : sink_(std::move(sink)), shell_(std::move(shell)), text_(std::move(text)), parts_(std::move(parts)) {}
  Status emit(std::string_view event, const json& payload) override {
    if (sink_) sink_(event, payload);
    return {};
  }
  Status emit_text(std::string_view event, std::string_view payload) override {
    if (!text_) return AppHandle::emit_text(event, payload);
    text_(event, payload);
    return {};
  }
  Status emit_text_parts(std::string_view event, std::span<const std::string_view> parts) override {
    if (!parts_) return AppHandle::emit_text_parts(event, parts);
    parts_(event, parts);
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    record(json{{"notify", json{{"title", std::string(title)}, {"body", std::string(body)}}}});
  }
  void request_attention() override { record(json{{"attention", true}}); }
  void exit(int code) override {
    {
      std::lock_guard lock(mu_);
      exit_code_ = code;
    }
    record(json{{"exit", code}});
  }
  void restart() override { record(json{{"restart", true}}); }
  int exit_code() const {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  std::vector<json> shell_requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void record(json request) {
    if (shell_) shell_(request);
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  EventSink sink_;
  ShellSink shell_;
  TextSink text_;
  PartsSink parts_;
  mutable std::mutex mu_;
  std::vector<json> requests_;
  int exit_code_ = -1;
};

}  // namespace tagloom::lib
