// Test-only program: the real back end, headless, driven by one JSON request per stdin line.
//   in:  {"cmd": NAME, "args": {...}}
//   out: {"ok": VALUE} or {"error": TEXT}, one per request, in request order;
//   A request with "id" does not wait: its reply {"id": ID, "ok"|"error": ...} comes when it is
//   done, and the next request is read at once (a long call and the call that ends it).
//        {"event": NAME, "payload": VALUE} for every event emitted meanwhile;
//        {"shell": {"notify": {title, body}}} or {"shell": {"attention": true}} for what the window would show.
// With --serve-ui DIST [--port N] it also serves DIST and the page bridge (harness/ws_bridge.hpp)
// and first prints {"serving": URL, "bridge": WS_URL, "token": TOKEN}; end of stdin ends it.
// The page server also answers the open project's images at /tg/<kind>/<id>?t=TOKEN.
// --sites FILE replaces download sites from a JSON object {key: base}; a bad file ends it with code 2.
// TAGLOOM_TEST_RELAY_TIMINGS=ping_ms,unit_ms shortens the relay tunnel's intervals.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "harness/ws_bridge.hpp"
#include "images/delete.hpp"
#include "images/screen_ahead.hpp"
#include "lib/app_handle.hpp"
#include "app/startup.hpp"
#include "runtime/sites.hpp"
#include "share/relay/relay.hpp"
#include "share/server/limits.hpp"
#include "share/server/sign_in_guard.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"
#include "training/jobs.hpp"
#include "update/install.hpp"
#include "webui/front_end.hpp"

using namespace tagloom;

namespace {
std::mutex out_mu;
std::atomic<harness::UiBridge*> ui_bridge{nullptr};

void write_line(const json& j) {
  std::lock_guard lock(out_mu);
  std::cout << dump_json(j) << '\n' << std::flush;
}

// {"event": NAME, "payload": TEXT} with the payload's pieces spliced in as they are, in one
// writev: every other line is flushed under the same lock, so nothing of cout's is pending.
void write_event_parts(std::string_view name, std::span<const std::string_view> payload) {
  const std::string head = "{\"event\":" + dump_json(json(name)) + ",\"payload\":";
  std::vector<std::string_view> parts;
  parts.reserve(payload.size() + 2);
  parts.push_back(head);
  parts.insert(parts.end(), payload.begin(), payload.end());
  parts.push_back("}\n");
  {
    std::lock_guard lock(out_mu);
    (void)write_all_parts(STDOUT_FILENO, parts);
  }
  if (auto* b = ui_bridge.load()) {
    parts.back() = "}";
    b->broadcast_text(lib::join_parts(parts));
  }
}

void write_event_text(std::string_view name, std::string_view payload) {
  write_event_parts(name, std::span<const std::string_view>(&payload, 1));
}
}  // namespace

int main(int argc, char** argv) {
  std::string serve_ui;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "--serve-ui" && a != "--port" && a != "--sites") continue;
    if (i + 1 >= argc) {
      std::cerr << a << " needs a value\n";
      return 2;
    }
    const char* value = argv[++i];
    if (a == "--serve-ui") {
      serve_ui = value;
    } else if (a == "--port") {
      char* end = nullptr;
      errno = 0;
      port = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        std::cerr << "bad --port: " << value << '\n';
        return 2;
      }
    } else if (auto r = runtime::load_site_overrides(value); !r) {
      std::cerr << "bad --sites: " << r.error().cause << '\n';
      return 2;
    }
  }
  // After --sites: the platform's relay in the settings is a site.
  if (const char* timings = std::getenv("TAGLOOM_TEST_RELAY_TIMINGS")) {
    auto settings = share::relay::default_relay_settings();
    share::relay::apply_relay_timings(timings, settings);
    share::relay::set_relay_settings_for_tests(settings);
  }
  ignore_sigpipe();
  std::ios::sync_with_stdio(false);
  // Tests run the development build's side of the collaboration server: its web client reads
  // FOLDER when the embedded front end has nothing (TAGLOOM_TEST_DEV_FRONTEND=FOLDER).
  if (const char* dev = std::getenv("TAGLOOM_TEST_DEV_FRONTEND"); dev && *dev) webui::use_development_front_end(dev);
  lib::HeadlessApp app(
      [](std::string_view name, const json& payload) {
        write_line(json{{"event", name}, {"payload", payload}});
        if (auto* b = ui_bridge.load()) b->broadcast(name, payload);
      },
      [](const json& request) { write_line(json{{"shell", request}}); },
      write_event_text, write_event_parts);
  state::StateRegistry states;
  app::register_states(states);
  if (auto r = app::setup_app(states, app); !r) {
    std::cerr << "Failed to setup app: " << format_error(r.error()) << '\n';
    return 1;
  }
  // Tests shorten the wait before a stopped training that ignores STOP is ended.
  if (const char* checks = std::getenv("TAGLOOM_TEST_STOP_CHECKS"))
    states.get<training::Jobs>().stop_checks = static_cast<int>(std::strtol(checks, nullptr, 10));
  // Tests slow the look-ahead of screen renditions to watch what it drops (milliseconds a job).
  if (const char* ms = std::getenv("TAGLOOM_TEST_SLOW_SCREENS_MS"))
    states.get<images::ScreenAhead>().set_pause(std::chrono::milliseconds(std::strtol(ms, nullptr, 10)));
  // Tests slow a deletion's file removal to kill it midway (milliseconds a file).
  if (const char* ms = std::getenv("TAGLOOM_TEST_SLOW_DELETES_MS"))
    images::file_removal_pause = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  // Tests shorten the collaboration server's HTTP time-outs (milliseconds, all five).
  if (const char* ms = std::getenv("TAGLOOM_TEST_SHARE_TIMEOUT_MS")) {
    auto limits = share::server_limits();
    std::chrono::milliseconds t{std::strtol(ms, nullptr, 10)};
    limits.silent_time = limits.header_time = limits.body_time = limits.idle_time = limits.write_time = t;
    share::set_server_limits(limits);
  }
  // Tests lower its caps: "connections,per address,sockets per token,sockets per member".
  if (const char* caps = std::getenv("TAGLOOM_TEST_SHARE_CAPS")) {
    auto limits = share::server_limits();
    size_t* fields[] = {&limits.connections, &limits.connections_per_address, &limits.sockets_per_token,
                        &limits.sockets_per_member};
    char* at = const_cast<char*>(caps);
    for (size_t* f : fields) {
      char* end = nullptr;
      long v = std::strtol(at, &end, 10);
      if (end == at) break;
      if (v > 0) *f = static_cast<size_t>(v);
      at = *end == ',' ? end + 1 : end;
    }
    share::set_server_limits(limits);
  }
  // Tests set the sign-in delay after the free tries (milliseconds, the first; four times it at
  // most) and see every refused try recorded at once.
  if (const char* ms = std::getenv("TAGLOOM_TEST_SIGN_IN_DELAY_MS")) {
    auto policy = share::sign_in_policy();
    policy.first_delay = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    policy.max_delay = policy.first_delay * 4;
    policy.record_every = std::chrono::milliseconds(0);
    share::set_sign_in_policy(policy);
  }
  // Tests lower the bounds of an update package download: "ceiling bytes,least bytes,window ms".
  if (const char* l = std::getenv("TAGLOOM_TEST_UPDATE_LIMITS")) {
    auto limits = update::package_limits();
    char* end = nullptr;
    limits.ceiling = std::strtoull(l, &end, 10);
    if (*end == ',') limits.min_bytes = std::strtoull(end + 1, &end, 10);
    if (*end == ',') limits.window = std::chrono::milliseconds(std::strtoll(end + 1, &end, 10));
    update::set_package_limits(limits);
  }
  commands::Dispatcher dispatcher(commands::command_table(), states, app);
  std::unique_ptr<harness::UiBridge> bridge;
  if (!serve_ui.empty()) {
    auto started =
        harness::UiBridge::start(serve_ui, static_cast<uint16_t>(port), dispatcher, &states.get<state::AppState>());
    if (!started) {
      std::cerr << "Failed to serve the UI: " << format_error(started.error()) << '\n';
      return 1;
    }
    bridge = std::move(*started);
    write_line(json{{"serving", bridge->page_url()}, {"bridge", bridge->bridge_url()}, {"token", bridge->token()}});
    ui_bridge = bridge.get();
  }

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
    if (req->contains("id")) {
      call.respond = [id = (*req)["id"]](bool ok, json value) {
        write_line(ok ? json{{"id", id}, {"ok", std::move(value)}} : json{{"id", id}, {"error", std::move(value)}});
      };
      if (!dispatcher.invoke(std::move(call)))
        write_line(json{{"id", (*req)["id"]}, {"error", commands::not_found_text(name)}});
      continue;
    }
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
  app::on_exit(states, app);
  dispatcher.shutdown();
  ui_bridge = nullptr;
  if (bridge) bridge->stop();
  return 0;
}
