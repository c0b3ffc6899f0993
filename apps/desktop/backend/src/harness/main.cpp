// Test-only program: the real back end, headless, driven by one JSON request per stdin line.
//   in:  {"cmd": NAME, "args": {...}}
//   out: {"ok": VALUE} or {"error": TEXT}, one per request, in request order;
//        {"event": NAME, "payload": VALUE} for every event emitted meanwhile.
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/dispatcher.hpp"
#include "lib/app_handle.hpp"
#include "lib/startup.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

using namespace tagloom;

namespace {
std::mutex out_mu;

void write_line(const json& j) {
  std::lock_guard lock(out_mu);
  std::cout << dump_json(j) << '\n' << std::flush;
}
}  // namespace

int main() {
  ignore_sigpipe();
  std::ios::sync_with_stdio(false);
  lib::HeadlessApp app([](std::string_view name, const json& payload) {
    write_line(json{{"event", name}, {"payload", payload}});
  });
  state::StateRegistry states;
  lib::register_states(states);
  if (auto r = lib::setup_app(states, app); !r) {
    std::cerr << "Failed to setup app: " << format_error(r.error()) << '\n';
    return 1;
  }
  commands::Dispatcher dispatcher(commands::command_table(), states, app);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = parse_json_strict(line);
    if (!req || !req->is_object() || !req->contains("cmd") || !(*req)["cmd"].is_string()) {
      write_line(json{{"error", "bad request: " + (req ? std::string("expected {\"cmd\": NAME}") : req.error().cause)}});
      continue;
    }
    std::string name = (*req)["cmd"].get<std::string>();
    commands::Call call;
    call.name = name;
    call.args = req->contains("args") ? (*req)["args"] : json::object();
    std::promise<std::pair<bool, json>> answer;
    auto fut = answer.get_future();
    call.respond = [&answer](bool ok, json value) { answer.set_value({ok, std::move(value)}); };
    if (!dispatcher.invoke(std::move(call))) {
      write_line(json{{"error", commands::not_found_text(name)}});
      continue;
    }
    auto [ok, value] = fut.get();
    write_line(ok ? json{{"ok", value}} : json{{"error", value}});
  }
  lib::on_exit(states, app);
  dispatcher.shutdown();
  return 0;
}
