#pragma once
// Clients of the collaboration server for tests, on 127.0.0.1 only: plain HTTP requests and a
// small WebSocket client of our own whose reading the test controls byte by byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "free_port.hpp"
#include "support/json_strict.hpp"

namespace tagloom::testkit {

// `source`, when given, is the loopback address to connect from ("127.0.0.2"), so one test can
// be several peers.
inline int connect_local(uint16_t port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something can listen on the port now.
inline bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A connection with a read buffer; reads wait at most the given time.
class Conn {
 public:
  explicit Conn(uint16_t port, const char* source = nullptr) : fd_(connect_local(port, source)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // False on end of stream or time-out.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.size() < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !fill(left)) return false;
    }
    return true;
  }
  // Waits until the peer ends the connection; true when it did within the time.
  bool closed_within(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      if (!fill(left) && !eof_) return false;
      if (buf_.size() > (1u << 24)) buf_.clear();
    }
    return true;
  }
  std::string& buffer() { return buf_; }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json j() const {
    auto r = parse_json_strict(body);
    if (!r) throw std::runtime_error("not JSON: " + body);
    return *r;
  }
  std::string error() const { return j().value("error", std::string("<no error key>")); }
};

inline std::string lower_text(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one response (Content-Length bodies only, which is all the server sends).
inline std::optional<Reply> read_reply(Conn& c, int timeout_ms = 10000) {
  size_t end;
  while ((end = c.buffer().find("\r\n\r\n")) == std::string::npos)
    if (!c.fill(timeout_ms)) return std::nullopt;
  std::string head = c.buffer().substr(0, end);
  Reply r;
  r.status = std::stoi(head.substr(9, 3));
  size_t pos = head.find("\r\n");
  size_t length = 0;
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      r.headers[lower_text(line.substr(0, colon))] = v;
    }
    pos = next;
  }
  if (r.headers.count("content-length")) length = std::stoul(r.headers["content-length"]);
  if (!c.need(end + 4 + length, timeout_ms)) return std::nullopt;
  r.body = c.buffer().substr(end + 4, length);
  c.buffer().erase(0, end + 4 + length);
  return r;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string request_text(const std::string& method, const std::string& target, const Headers& headers,
                                const std::string& body) {
  // A "Host" among `headers` takes the place of the usual one.
  bool own_host = false;
  for (auto& [k, v] : headers) own_host = own_host || lower_text(k) == "host";
  std::string out = method + " " + target + " HTTP/1.1\r\n" + (own_host ? "" : "Host: 127.0.0.1\r\n");
  for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

inline Reply http(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::string& body = "") {
  Conn c(port);
  try {
    c.send(request_text(method, target, headers, body));
  } catch (const std::exception&) {
    // A server that refused early may stop reading; its answer is still there.
  }
  auto r = read_reply(c);
  if (!r) throw std::runtime_error("no reply to " + method + " " + target);
  return *r;
}

inline Reply post_json(uint16_t port, const std::string& target, const json& body, const std::string& token = "") {
  Headers h = {{"Content-Type", "application/json"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return http(port, "POST", target, h, dump_json(body));
}

// A WebSocket client: text frames out (masked), frames in as they come.
class WsClient {
 public:
  // Performs the opening handshake; `reply` holds the server's answer when it was not 101.
  WsClient(uint16_t port, const std::string& target, const char* source = nullptr) : conn_(port, source) {
    conn_.send(request_text("GET", target,
                            {{"Connection", "Upgrade"},
                             {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Version", "13"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                            ""));
    auto r = read_reply(conn_);
    if (!r) throw std::runtime_error("no handshake reply");
    reply = *r;
  }
  bool open() const { return reply.status == 101; }

  void send_text(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else if (text.size() < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(text.size()) >> (8 * i)) & 0xff));
    }
    const unsigned char mask[4] = {1, 2, 3, 4};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    try {
      conn_.send(f);
    } catch (const std::exception&) {
      // A server that closed the socket stops reading; the test looks at the close.
    }
  }

  // The next text message; pings are answered. None on a time-out, a close or the end.
  std::optional<std::string> next_text(int timeout_ms = 5000) {
    for (;;) {
      if (!conn_.need(2, timeout_ms)) return std::nullopt;
      auto& b = conn_.buffer();
      unsigned op = static_cast<unsigned char>(b[0]) & 0x0f;
      uint64_t len = static_cast<unsigned char>(b[1]) & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (!conn_.need(4, timeout_ms)) return std::nullopt;
        len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
        head = 4;
      } else if (len == 127) {
        if (!conn_.need(10, timeout_ms)) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
        head = 10;
      }
      if (!conn_.need(head + len, timeout_ms)) return std::nullopt;
      std::string payload = b.substr(head, len);
      b.erase(0, head + len);
      if (op == 1) return payload;
      if (op == 8) {
        closed_frame = true;
        return std::nullopt;
      }
      if (op == 9) {
        std::string pong;
        pong.push_back(static_cast<char>(0x8a));
        pong.push_back(static_cast<char>(0x80 | payload.size()));
        pong.append("\0\0\0\0", 4);
        pong += payload;
        conn_.send(pong);
      }
    }
  }
  // The next share event's payload, skipping nothing.
  std::optional<json> next_event(int timeout_ms = 5000) {
    auto t = next_text(timeout_ms);
    if (!t) return std::nullopt;
    auto j = parse_json_strict(*t);
    if (!j) throw std::runtime_error("socket sent no JSON: " + *t);
    return (*j)["payload"];
  }
  Conn& conn() { return conn_; }
  Reply reply;
  bool closed_frame = false;

 private:
  Conn conn_;
};

}  // namespace tagloom::testkit
