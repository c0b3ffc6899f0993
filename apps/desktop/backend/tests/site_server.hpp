#pragma once
// The loopback download server of testing/sites: scripted routes, a log of requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

class SiteServer {
 public:
  SiteServer() {
    routes({});
    ProcessBuilder b(kSystemPython, {(kTestingDir / "sites" / "server.py").string(), routes_path().string(),
                                     log_path().string()});
    b.in = Stdio::Pipe;
    b.out = Stdio::Pipe;
    auto c = Child::spawn(b);
    if (!c) throw std::runtime_error("cannot start the site server: " + c.error().cause);
    child_.emplace(std::move(*c));
    stdin_ = child_->take_stdin();
    Fd out = child_->take_stdout();
    LineReader lines(out.get());
    auto first = lines.next();
    if (!first) throw std::runtime_error("the site server did not start");
    port_ = json::parse(*first).at("port").get<int>();
  }
  ~SiteServer() {
    stdin_.reset();
    if (child_ && !child_->wait_for(std::chrono::seconds(10)).value_or(std::nullopt)) child_->kill_group(9);
  }
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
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

  // The paths asked for so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (auto& j : read_json_lines(log_path())) out.push_back(j.at("path").get<std::string>());
    return out;
  }
  std::vector<json> request_log() const { return read_json_lines(log_path()); }
  void clear_log() const { std::filesystem::remove(log_path()); }

 private:
  std::filesystem::path routes_path() const { return dir_.path() / "routes.json"; }
  std::filesystem::path log_path() const { return dir_.path() / "log.jsonl"; }

  TempDir dir_;
  json table_ = json::object();
  int files_ = 0;
  int port_ = 0;
  std::optional<Child> child_;
  Fd stdin_;
};

}  // namespace tagloom::testkit
