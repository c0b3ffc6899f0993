#pragma once
// Loopback fakes run from testing/ (a Python script that prints {"port": N} first): scripted routes
// from a table file, a log of requests. The download sites' server is one of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "loopback_fake.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

class ScriptedServer {
 public:
  // `script` below testing/, started with the route table, the log and `extra`; `name` for errors.
  ScriptedServer(const std::filesystem::path& script, const std::string& name, std::vector<std::string> extra = {}) {
    routes({});
    std::vector<std::string> args{routes_path().string(), log_path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    fake_.emplace(script, args, name);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Ends it; later requests find nothing listening.
  void stop() { fake_->stop(); }

  std::string base() const { return fake_->base(); }
  std::string url(const std::string& path) const { return base() + path; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Replaces the whole route table; takes effect at the next request.
  void routes(const json& table) {
    table_ = table;
    ASSERT_TRUE(write_file_atomic(routes_path(), dump_json(table_)));
  }
  void route(const std::string& path, const json& spec) {
    table_[path] = spec;
    routes(table_);
  }
  // A route that serves `bytes` from a file (large or binary bodies).
  void serve(const std::string& path, const std::string& bytes, json extra = json::object()) {
    auto file = dir_.path() / ("body" + std::to_string(++files_));
    ASSERT_TRUE(write_file_atomic(file, bytes));
    extra["file"] = file.string();
    route(path, extra);
  }

  // Each request so far as the script logs it (at least "path").
  std::vector<json> request_log() const { return read_json_lines(log_path()); }
  void clear_log() const { std::filesystem::remove(log_path()); }

 private:
  std::filesystem::path routes_path() const { return dir_.path() / "routes.json"; }
  std::filesystem::path log_path() const { return dir_.path() / "log.jsonl"; }

  TempDir dir_;
  json table_ = json::object();
  int files_ = 0;
  std::optional<LoopbackFake> fake_;
};

class SiteServer : public ScriptedServer {
 public:
  SiteServer() : ScriptedServer("sites/server.py", "site server") {}

  // The paths asked for so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& j : request_log()) out.push_back(j.at("path").get<std::string>());
    return out;
  }
};

}  // namespace tagloom::testkit
