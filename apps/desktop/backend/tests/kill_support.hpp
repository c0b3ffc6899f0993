#pragma once
// Kill tests: start the harness on a project, send one long request, SIGKILL the harness at a
// point of its work (a progress event, or a condition seen from outside), and open the project
// again in a fresh harness to look at what the kill left.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness_client.hpp"

namespace tagloom::testkit {

// True for an event `name` whose payload has done >= fraction * total (total > 0).
inline std::function<bool(const json&)> progress_at(const std::string& name, double fraction) {
  return [name, fraction](const json& line) {
    if (line["event"] != name) return false;
    const json& p = line["payload"];
    if (!p.contains("done") || !p.contains("total")) return false;
    double total = p["total"].get<double>();
    return total > 0 && p["done"].get<double>() >= fraction * total;
  };
}

class KillRun {
 public:
  // `home` holds the harness's settings; `folder` is the project, opened by each harness started.
  // `args` go on each harness's command line.
  KillRun(std::filesystem::path home, std::filesystem::path folder, std::map<std::string, std::string> env = {},
          std::vector<std::string> args = {})
      : home_(std::move(home)), folder_(std::move(folder)), env_(std::move(env)), args_(std::move(args)) {}

  // A fresh harness with the project open.
  Harness& start() {
    h_.reset();
    h_ = std::make_unique<Harness>(home_, env_, args_);
    h_->ok("open_project", {{"path", folder_.string()}});
    return *h_;
  }
  Harness& h() { return *h_; }

  // Sends the long request (tagged, so that other calls and their answers may go on meanwhile).
  void send(const std::string& cmd, const json& args) { h_->start(kId, cmd, args); }

  // Kills the harness at the first event line `at` accepts; true when the request's answer came
  // first (the work was too quick to be caught: the caller's checks must hold either way).
  bool kill_at_event(const std::function<bool(const json&)>& at, int timeout_ms = 180000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t seen = 0;
    for (;;) {
      auto& events = h_->events();
      for (; seen < events.size(); ++seen)
        if (at(events[seen])) return kill();
      if (answered()) return kill();
      if (!h_->collect_one(deadline))
        throw std::runtime_error("the kill point never came (" + std::to_string(events.size()) + " events)");
    }
  }
  // Kills the harness at the moment `reached` (looked at every few milliseconds) first holds.
  bool kill_when(const std::function<bool()>& reached, int timeout_ms = 180000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reached() && !answered()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the kill point never came");
      // A few milliseconds: collect_one counts whole ones and gives up at once on none left.
      h_->collect_one(std::chrono::steady_clock::now() + std::chrono::milliseconds(3));
    }
    return kill();
  }

  // The request's answer, when it came before the kill.
  std::optional<json> answer() const { return answer_; }

  // After the kill: a fresh harness opens the project (and so runs its recovery).
  Harness& reopen() { return start(); }

  // "ok" when SQLite finds the project's database whole.
  std::string integrity() const {
    auto db = support::Db::open(folder_ / "annotations.db", support::Db::Mode::ReadOnly);
    if (!db) return "cannot open: " + db.error().cause;
    auto r = db->query_value<std::string>("PRAGMA integrity_check");
    return r ? *r : r.error().cause;
  }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  bool answered() {
    for (auto& r : h_->replies())
      if (r["id"] == kId) answer_ = r;
    return answer_.has_value();
  }
  bool kill() {
    bool done = answered();
    h_->kill_now();
    return done;
  }

  static constexpr const char* kId = "killed";
  std::filesystem::path home_, folder_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  std::unique_ptr<Harness> h_;
  std::optional<json> answer_;
};

}  // namespace tagloom::testkit
