#pragma once
// The loopback 澄眺 platform of testing/platform: default flows, scripted replies, a request log.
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
#include "support/unicode.hpp"

namespace tagloom::testkit {

class FakePlatform {
 public:
  // With `tls`, https with this certificate and key (PEM files).
  explicit FakePlatform(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt) {
    std::vector<std::string> args{dir_.path().string()};
    if (tls) {
      args.push_back("--tls");
      args.push_back(tls->first.string());
      args.push_back(tls->second.string());
    }
    https_ = tls.has_value();
    fake_.emplace("platform/fake_platform.py", args, "fake platform");
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return fake_->port(); }
  std::string base(const std::string& host = "127.0.0.1") const {
    return std::string(https_ ? "https://" : "http://") + host + ":" + std::to_string(port());
  }
  std::string url(const std::string& path) const { return base() + path; }

  void config(const json& c) { ASSERT_TRUE(write_file_atomic(dir_.path() / "config.json", dump_json(c))); }
  // Replaces every scripted reply ({"METHOD /path": reply or [replies]}); lists start over.
  void script(const json& s) {
    script_ = s;
    json written = s;
    written["#"] = ++generation_;  // a change of the file starts the lists over
    ASSERT_TRUE(write_file_atomic(dir_.path() / "script.json", dump_json(written)));
  }
  void reply(const std::string& route, const json& r) {
    script_[route] = r;
    script(script_);
  }
  std::vector<json> log() const { return read_json_lines(dir_.path() / "log.jsonl"); }
  // The most requests of "METHOD /path" that were being answered at once.
  int most_in_flight(const std::string& route) const {
    auto text = read_file(dir_.path() / "inflight.json");
    if (!text) return 0;
    json j = json::parse(*text);
    return j.contains(route) ? j[route].get<int>() : 0;
  }
  void clear_log() const { std::filesystem::remove(dir_.path() / "log.jsonl"); }

  // The raw bytes of a logged request's body (logged as latin-1 text).
  static std::string body(const json& entry) {
    std::string text = entry.at("body").get<std::string>(), out;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f));
        ++i;
      }
    }
    return out;
  }
  // The value of a header of one logged request (names compared without case).
  static std::optional<std::string> header(const json& entry, std::string_view name) {
    for (auto& h : entry.at("headers"))
      if (ascii_lower(h.at(0).get<std::string>()) == ascii_lower(name)) return h.at(1).get<std::string>();
    return std::nullopt;
  }

 private:
  TempDir dir_;
  json script_ = json::object();
  bool https_ = false;
  int generation_ = 0;
  std::optional<LoopbackFake> fake_;
};

}  // namespace tagloom::testkit
