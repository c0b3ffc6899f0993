#pragma once
// Live validation: a run's model on a camera stream or a video file, in the worker's "live" job,
// its frames sent to the page as "live" events. One session at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::deploy {

// What the two output readers of one session and the snapshot command share.
struct LiveSession {
  uint64_t id = 0;
  std::string source;  // its user part is hidden from every text shown
  std::mutex mu;
  std::set<std::string> pending;  // snapshot paths asked for and not answered yet
  std::deque<std::string> stderr_tail;
  bool stderr_done = false;
  std::condition_variable stderr_cv;
};

// The running worker (its own process group) and the write end of its stdin.
struct LiveProcess {
  explicit LiveProcess(Child c) : child(std::move(c)) {}
  Child child;
  Fd in;
  std::shared_ptr<LiveSession> session;
};

// The live-validation child and its stdin.
struct Live {
  static constexpr const char* kTypeName = "std::sync::Arc<tloom_lib::deploy::Live>";
  std::mutex mu;
  std::unique_ptr<LiveProcess> process;  // none when idle
  uint64_t sessions = 0;   // the last session id given out
  uint64_t job_owner = 0;  // the session whose live.json is on disk
  uint64_t stops = 0;      // every stop_live counts one; a start that sees a new one gives up
  int readers = 0;         // stdout readers that have not sent their "stopped" yet
  int starts_awaiting = 0; // starts waiting for those readers
  std::condition_variable readers_cv;
  // Tests: run by a stdout reader before its end step, to order that step against a new start.
  std::function<void()> before_reader_end;
  std::mutex start_mu;  // one start at a time
};

inline constexpr size_t kLiveStderrLines = 12;
inline constexpr size_t kLivePipeSize = 1 << 20;  // the stdout pipe asked for, and each read
inline constexpr std::string_view kLiveStopLine = "{\"cmd\":\"stop\"}\n";

// Sends {"cmd":"stop"}, waits 300 ms, kills the worker's group and reaps it; nothing when none runs.
void stop_live(Live& live);
// Waits up to `limit` until the readers of every session have sent their last event.
bool wait_for_live_readers(Live& live, std::chrono::milliseconds limit);

// "live" {data, kind}; a failure to send is dropped.
void emit_live(lib::AppHandle& app, std::string_view kind, json data);

// The compact live.json.
std::string live_job_text(double conf, const std::string& source, const std::string& weights);

// Stops a running session, then starts one for the run on `source` (a stream address or a file).
Status live_start(lib::AppHandle& app, std::shared_ptr<Live> live, std::shared_ptr<state::Project> project,
                  const runtime::Runtime& rt, int64_t run_id, const std::string& source, double conf);

// One command line to the running worker: "实时验证没有在运行" without one, "实时验证进程已退出"
// when it can no longer be written to.
Status send_live_command(Live& live, const json& command);
Status live_conf(Live& live, double conf);
// Asks the worker for the current frame at a new path in the project's .cache/snapshots.
Status live_snapshot(Live& live, const std::filesystem::path& project_folder);

// Thread bodies of a session.
void read_live_stderr(Fd err, std::shared_ptr<LiveSession> session);
void live_reader(Fd out, lib::AppHandle& app, std::shared_ptr<state::Project> project,
                 std::shared_ptr<LiveSession> session, std::shared_ptr<Live> live, std::filesystem::path job_file);

}  // namespace tagloom::deploy
