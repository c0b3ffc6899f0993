#pragma once
// A fake service of ours on 127.0.0.1: a Python script below testing/ that prints {"port": N} as
// its first line and ends when its standard input closes. Tests and benchmarks start every fake
// this way.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_paths.hpp"
#include "support/json_strict.hpp"
#include "support/process.hpp"

namespace tagloom::testkit {

class LoopbackFake {
 public:
  // `script` relative to testing/; `name` for errors.
  LoopbackFake(const std::filesystem::path& script, const std::vector<std::string>& args, const std::string& name) {
    ProcessBuilder b("/usr/bin/python3", {(std::filesystem::path(TAGLOOM_TESTING_DIR) / script).string()});
    for (const auto& a : args) b.arg(a);
    b.in = Stdio::Pipe;
    b.out = Stdio::Pipe;
    auto c = Child::spawn(b);
    if (!c) throw std::runtime_error("cannot start the " + name + ": " + c.error().cause);
    child_.emplace(std::move(*c));
    stdin_ = child_->take_stdin();
    // Kept open for the fake's life, so a later line of its own cannot fail on a closed pipe.
    out_ = child_->take_stdout();
    LineReader lines(out_.get());
    auto first = lines.next();
    if (!first) throw std::runtime_error("the " + name + " did not start");
    hello_ = json::parse(*first);
    port_ = hello_.at("port").get<int>();
  }
  ~LoopbackFake() { stop(); }
  LoopbackFake(const LoopbackFake&) = delete;
  LoopbackFake& operator=(const LoopbackFake&) = delete;

  // Ends it (its group is killed if it has not ended within 10 s); later requests find nothing.
  void stop() {
    if (!child_) return;
    stdin_ = Fd();
    if (!child_->wait_for(std::chrono::seconds(10)).value_or(std::nullopt)) child_->kill_group(9);
    child_.reset();
    out_ = Fd();
  }

  int port() const { return port_; }
  // The whole first line, for a fake that says more than its port.
  const json& hello() const { return hello_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<Child> child_;
  Fd stdin_, out_;
  json hello_;
  int port_ = 0;
};

}  // namespace tagloom::testkit
