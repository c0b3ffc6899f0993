#pragma once
// Test-only: serves a built front end on 127.0.0.1 and carries the desktop bridge over a
// WebSocket, so a real browser can drive the real command table. The WebSocket at /bridge
// needs ?t=<token>; the token is random per run and printed only to the harness's stdout.
//   page -> harness: {"id": ID, "cmd": NAME, "args": {...}}
//   harness -> page: {"id": ID, "ok": VALUE} or {"id": ID, "error": TEXT};
//                    {"event": NAME, "payload": VALUE} for every event.
// GET /tg/<kind>/<id>?t=<token> answers as the window's tg scheme does, for a browser that
// cannot load that scheme.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::harness {

class UiBridge {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and starts serving on a thread of its own.
  // Without `images` the /tg/ addresses answer 404.
  static Result<std::unique_ptr<UiBridge>> start(std::filesystem::path dist, uint16_t port,
                                                 commands::Dispatcher& dispatcher,
                                                 const state::AppState* images = nullptr);
  ~UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;

  std::string page_url() const;    // http://127.0.0.1:PORT/
  std::string bridge_url() const;  // ws://127.0.0.1:PORT/bridge
  const std::string& token() const;
  // Sends an event to every connected page; thread-safe.
  void broadcast(std::string_view event, const json& payload);
  // The same for a message already written as {"event": …, "payload": …}.
  void broadcast_text(std::string message);
  void stop();

  struct Impl;

 private:
  explicit UiBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Maps a request target to a file below dist; the page itself for anything that is no file.
// Never leaves dist.
std::filesystem::path resolve_ui_file(const std::filesystem::path& dist, std::string_view target);

}  // namespace tagloom::harness
