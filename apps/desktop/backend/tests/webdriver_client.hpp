/*
 * Runs one browser session for a test and turns each WebDriver call into a blocking HTTP request.
 * The constructor does the whole start-up in order: spawn the driver, poll until it answers, then
 * open the session. Its port and session id are kept as the prefix of later URLs. Script calls go
 * through the general command path, which unwraps the reply or throws. Destruction runs the other
 * way, ending the session while the driver still lives to handle it.
 */
#pragma once
// A tiny WebDriver client: starts WebKitWebDriver on a loopback port, opens one session on a
// browser binary and speaks the W3C protocol over HTTP with libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "support/json_strict.hpp"

namespace tagloom::testkit {

// A status of 0 means the transfer itself failed, and the body is then JSON null. A body that was
// not JSON arrives as a discarded value, so callers check it before use.
struct HttpReply {
  long status = 0;
  sorted_json body;
};

// Reports a failed transfer through the status instead of throwing, which lets the start-up loop
// poll a port that nobody listens on yet.
inline HttpReply http_request(const std::string& method, const std::string& url, const std::string& body = "") {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Proxy variables in the environment must not divert loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so the body has to outlive the perform call below.
  if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // The unary plus turns the lambda into a plain function pointer, which the variadic setopt
  // needs. Returning less than s * n would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  HttpReply r;
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return r;
  r.body = sorted_json::parse(out, nullptr, false);
  return r;
}

class WebDriverSession {
 public:
  // `env` adds or replaces variables of the driver and so of the browser it starts.
  WebDriverSession(const std::string& driver, const std::string& binary, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    int port = free_port();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> all;
    // Merging through a map leaves one entry per name. The split is at the first "=", so "A=b=c"
    // keeps "b=c" as its value.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into the strings of envs, which must not grow or change from here until
    // the spawn.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string port_arg = "--port=" + std::to_string(port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {const_cast<char*>(driver.c_str()), port_arg.data(), host_arg.data(), nullptr};
    // posix_spawn does not search PATH, so the driver has to be given as a path.
    if (posix_spawn(&pid_, driver.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + driver);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (http_request("GET", base_ + "/status").status != 200) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the driver did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sorted_json caps = {{"capabilities",
                         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = http_request("POST", base_ + "/session", caps.dump());
    if (r.status != 200 || !r.body.is_object())
      throw std::runtime_error("no session: " + (r.body.is_discarded() ? std::string("?") : r.body.dump()));
    id_ = r.body["value"]["sessionId"].get<std::string>();
  }
  ~WebDriverSession() {
    // The session goes first, since after SIGTERM nobody would answer the DELETE. The wait then
    // reaps the child and blocks until it has exited.
    if (!id_.empty()) http_request("DELETE", base_ + "/session/" + id_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  // The command's "value"; a WebDriver error throws with its message.
  sorted_json command(const std::string& method, const std::string& path, const sorted_json& body = sorted_json::object()) {
    // The path starts with "/" and follows the session id. Only a POST carries the body; for other
    // methods it is ignored.
    auto r = http_request(method, base_ + "/session/" + id_ + path, method == "POST" ? body.dump() : "");
    if (r.body.is_discarded() || !r.body.is_object()) throw std::runtime_error("bad reply to " + path);
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body.dump());
    return r.body["value"];
  }
  sorted_json execute(const std::string& script, const sorted_json& args = sorted_json::array()) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  // The script ends by calling its last argument with the result.
  sorted_json execute_async(const std::string& script, const sorted_json& args = sorted_json::array()) {
    return command("POST", "/execute/async", {{"script", script}, {"args", args}});
  }

 private:
  pid_t pid_ = -1;
  std::string base_;
  std::string id_;
};

}  // namespace tagloom::testkit
