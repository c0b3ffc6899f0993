#include "share/server/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "i18n/translate.hpp"
#include "protocol/tg.hpp"
#include "share/locks.hpp"
#include "share/server/auth.hpp"
#include "share/server/frame_watch.hpp"
#include "share/server/gate.hpp"
#include "share/server/limits.hpp"
#include "share/server/pools.hpp"
#include "share/server/signal.hpp"
#include "share/server/socket.hpp"
#include "share/session_api.hpp"
#include "share/share.hpp"
#include "state/project.hpp"
#include "support/json_strict.hpp"
#include "webui/assets.hpp"
#include "webui/front_end.hpp"

namespace tagloom::share {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One I/O thread with its own context. A connection stays on the lane that accepted it, so its
// coroutines (and a socket's reader and writer) never run at once.
struct IoLane {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Connections waiting for their next request; touched on this lane's thread only.
  std::set<beast::tcp_stream*> idle;
};

// One accepted connection's part of the caps. `stream` is touched on the connection's lane only;
// the rest under the table's mutex.
struct ConnSlot {
  IoLane* lane = nullptr;
  asio::ip::address address;
  beast::tcp_stream* stream = nullptr;
  bool counted = true;
  bool waiting = false;
  bool served = false;  // has sent a whole request head
  // Its places in the table's waiting lists and in its address's.
  std::list<std::shared_ptr<ConnSlot>>::iterator in_waiting, in_address_waiting;
};

// The open connections, all together and per peer address. A connection waiting for a request
// (none yet, between two, or with its head still incomplete) may give way: at a cap the one
// waiting longest is closed for a newcomer (at the address's cap, the longest waiting of that
// address), one that never sent a whole head before one kept alive, so a flood of half-sent
// requests cannot lock members out, not even a member behind the flood's own address.
// Connections busy with a request, and sockets, never give way.
class ConnTable {
 public:
  void configure(size_t total, size_t per_address) {
    cap_ = std::max<size_t>(total, 1);
    per_address_ = std::max<size_t>(per_address, 1);
  }

  // The newcomer's slot, or none: refused at a cap where no connection waits. `victim` is set to
  // the connection that gave way, to be closed on its lane.
  std::shared_ptr<ConnSlot> admit(const asio::ip::address& address, IoLane& lane, std::shared_ptr<ConnSlot>& victim) {
    std::lock_guard lock(mu_);
    Waiting* from = nullptr;
    if (auto mine = addresses_.find(address); mine != addresses_.end() && mine->second.count >= per_address_)
      from = &mine->second.waiting;
    else if (total_ >= cap_)
      from = &waiting_;
    if (from) {
      auto& list = from->fresh.empty() ? from->kept : from->fresh;
      if (list.empty()) return nullptr;
      victim = list.front();
      uncount(*victim);
    }
    auto slot = std::make_shared<ConnSlot>();
    slot->lane = &lane;
    slot->address = address;
    ++total_;
    ++addresses_[address].count;
    // Waiting from the moment it is admitted: a burst of newcomers whose coroutines have not run
    // yet must not fill the table with connections that cannot give way.
    enter(slot);
    return slot;
  }

  // Marks the connection waiting for a request head, or done reading one. False when it gave
  // way meanwhile: it must end.
  bool set_waiting(const std::shared_ptr<ConnSlot>& slot, bool waiting) {
    std::lock_guard lock(mu_);
    if (!slot->counted) return false;
    if (waiting == slot->waiting) return true;
    if (waiting) {
      enter(slot);
    } else {
      leave(*slot);
      slot->served = true;
    }
    return true;
  }

  void release(ConnSlot& slot) {
    std::lock_guard lock(mu_);
    if (slot.counted) uncount(slot);
  }

 private:
  // Waiting connections, longest waiting first.
  struct Waiting {
    std::list<std::shared_ptr<ConnSlot>> fresh, kept;
    std::list<std::shared_ptr<ConnSlot>>& of(const ConnSlot& slot) { return slot.served ? kept : fresh; }
  };
  struct Address {
    size_t count = 0;
    Waiting waiting;
  };

  void enter(const std::shared_ptr<ConnSlot>& slot) {
    auto& all = waiting_.of(*slot);
    slot->in_waiting = all.insert(all.end(), slot);
    auto& mine = addresses_[slot->address].waiting.of(*slot);
    slot->in_address_waiting = mine.insert(mine.end(), slot);
    slot->waiting = true;
  }

  void leave(ConnSlot& slot) {
    waiting_.of(slot).erase(slot.in_waiting);
    addresses_[slot.address].waiting.of(slot).erase(slot.in_address_waiting);
    slot.waiting = false;
  }

  void uncount(ConnSlot& slot) {
    if (slot.waiting) leave(slot);
    slot.counted = false;
    --total_;
    auto it = addresses_.find(slot.address);
    if (--it->second.count == 0) addresses_.erase(it);
  }

  std::mutex mu_;
  size_t cap_ = 1, per_address_ = 1, total_ = 0;
  std::map<asio::ip::address, Address> addresses_;
  Waiting waiting_;
};

struct ShareServer : std::enable_shared_from_this<ShareServer> {
  ~ShareServer() {
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  std::vector<std::unique_ptr<IoLane>> lanes;
  // Lives on the first lane: only that lane's thread accepts and closes it.
  std::optional<tcp::acceptor> acceptor;
  std::weak_ptr<ShareSession> session;
  state::StateRegistry* states = nullptr;
  ServerLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> next_lane{0};
  ConnTable conns;
  // Names a browser on the LAN may send as Host besides IP literals.
  std::vector<std::string> own_names;
  // A descriptor held back for the moment the process has none left: given up, it lets the
  // listener take one waiting connection and close it, instead of the listener failing again
  // and again. Touched by the first lane only.
  int reserve_fd = -1;

  IoLane& pick_lane() { return *lanes[next_lane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]; }

  // Runs on `lane`'s thread.
  void shutdown_lane(IoLane& lane) {
    stopping = true;
    beast::error_code ec;
    if (&lane == lanes.front().get()) acceptor->close(ec);
    for (auto* s : lane.idle) s->cancel();
    lane.work.reset();
  }
};

HttpResponse json_error_response(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = dump_json(json{{"error", std::string(text)}});
  return r;
}

namespace {

HttpResponse plain(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::string(text);
  return r;
}

HttpResponse json_ok(const json& value) {
  HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = dump_json(value);
  return r;
}

std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

void set_header(HttpResponse& r, std::string_view name, std::string value) {
  for (auto& [k, v] : r.headers)
    if (beast::iequals(k, name)) {
      v = std::move(value);
      return;
    }
  r.headers.emplace_back(std::string(name), std::move(value));
}

bool has_header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (beast::iequals(k, name)) return true;
  return false;
}

// Headers every reply of the kind carries; the kept thumbnails' preformatted head is built from
// the same texts.
constexpr std::string_view kNoSniff = "nosniff";
constexpr std::string_view kNoReferrer = "no-referrer";
constexpr std::string_view kLoadNothing = "default-src 'none'; frame-ancestors 'none'";
constexpr std::string_view kImageCaching = "private, max-age=86400";

const std::string& member_page_policy() {
  static const std::string policy = webui::member_page_policy();
  return policy;
}

// Every reply: no type sniffing, no referrer (tokens ride in "?t="), no framing; a page gets the
// member page's policy and anything else may load nothing. A reply under /api/ is not stored
// unless its route chose otherwise (images, whose address is the member's own).
void protect(HttpResponse& r, bool api) {
  set_header(r, "X-Content-Type-Options", std::string(kNoSniff));
  set_header(r, "Referrer-Policy", std::string(kNoReferrer));
  bool page = false;
  for (const auto& [k, v] : r.headers)
    if (beast::iequals(k, "Content-Type")) page = webui::is_html(v);
  set_header(r, "Content-Security-Policy", page ? member_page_policy() : std::string(kLoadNothing));
  if (api && !has_header(r, "Cache-Control")) set_header(r, "Cache-Control", "no-store");
}

// This machine's own names, lower case: the host name, and with ".local" for mDNS.
std::vector<std::string> own_host_names() {
  std::vector<std::string> names = {"localhost"};
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) {
    std::string name;
    for (const char* c = buf; *c; ++c) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    names.push_back(name);
    if (!name.ends_with(".local")) names.push_back(name + ".local");
  }
  return names;
}

// A Host a browser on the LAN sends for this server: an IP literal, or one of `names`, with an
// optional port. Anything else (no Host, another name) may be a page of another site whose name
// was pointed at this address.
bool host_allowed(std::string_view host, const std::vector<std::string>& names) {
  auto digits = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view name = host;
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(":") && digits(rest.substr(1)))) return false;
    beast::error_code ec;
    asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), ec);
    return !ec;
  }
  if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty()) return false;
  beast::error_code ec;
  asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  std::string low;
  for (char c : name) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return std::find(names.begin(), names.end(), low) != names.end();
}

bool is_json_type(std::string_view type) {
  std::string t;
  for (char c : type.substr(0, type.find(';'))) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  if (!t.starts_with("application/")) return false;
  std::string_view sub = std::string_view(t).substr(12);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// A signed 64-bit decimal with an optional sign, nothing else.
std::optional<int64_t> parse_id(std::string_view s) {
  if (s.starts_with("+")) {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Database and hashing work on the blocking pool; the value or the task's failure.
template <class T, class Fn>
asio::awaitable<PoolOutcome<T>> blocking(Fn fn) {
  PoolOutcome<T> out = co_await on_pool<T>(blocking_pool(), std::move(fn));
  co_return out;
}

std::string lost_task_text(const std::string& failure) { return "task failed: " + failure; }

struct ResolveJob {
  std::shared_ptr<ShareSession> s;
  std::string token;
  std::optional<team::Member> operator()() const { return resolve_session(*s, token); }
};

// A sign-in's one trip to its pool: the body read (once), then the check.
struct LoginAnswer {
  // 400 or 422 when the body is no LoginReq; 0 when it was checked.
  unsigned refusal = 0;
  std::optional<Result<Login>> login;
  SignInNotes notes;
};

struct LoginJob {
  std::shared_ptr<ShareSession> s;
  std::string body, address;
  LoginAnswer operator()() const {
    LoginAnswer out;
    auto parsed = parse_json_strict(body);
    if (!parsed) {
      // JSON that only the strict reader refuses (a repeated key, nesting too deep) is no
      // LoginReq; anything else is no JSON at all.
      const std::string& why = parsed.error().cause;
      out.refusal = why.starts_with("duplicate field") || why == json_too_deep_text() ? 422 : 400;
      return out;
    }
    const json& j = *parsed;
    if (!j.is_object() || !j.contains("name") || !j.contains("password") || !j["name"].is_string() ||
        !j["password"].is_string()) {
      out.refusal = 422;
      return out;
    }
    out.login.emplace(check_login(*s, j["name"].get_ref<const std::string&>(), j["password"].get_ref<const std::string&>(),
                                  address, &out.notes));
    return out;
  }
};

// A sender's place among the sign-ins being worked on, given back when its reply is ready.
struct SignInSeat {
  std::shared_ptr<ShareSession> s;
  std::string address;
  ~SignInSeat() { s->sign_ins.leave(address); }
};

struct EmitStatusJob {
  std::shared_ptr<ShareSession> s;
  void operator()() const { emit_share_status(*s); }
};

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

struct LogoutJob {
  std::shared_ptr<ShareSession> s;
  std::string token;
  bool operator()() const {
    if (auto m = resolve_session(*s, token)) release_member_locks(*s, m->id);
    {
      std::lock_guard lock(s->tokens_mu);
      s->tokens.erase(token_key(token));
    }
    s->wake.notify();
    return true;
  }
};

struct CallJob {
  std::shared_ptr<ShareSession> s;
  state::StateRegistry* states;
  team::Member member;
  std::string name;
  json args;
  Result<json> operator()() const { return dispatch_remote_call(*s, states, member, name, args); }
};

// Who asks and what it gets in one trip to the pool: the member comes from the session when it
// is kept there.
struct ImageJob {
  std::shared_ptr<ShareSession> s;
  std::string token;
  std::string kind;
  int64_t id;
  struct Answer {
    bool signed_in = false;
    Result<std::pair<std::string, std::string>> bytes;
  };
  Answer operator()() const {
    auto member = resolve_session_kept(*s, token);
    if (!member) return Answer{};
    return Answer{true, load_member_image(*s, *member, kind, id)};
  }
};

using webui::ClientFile;

struct ClientFileJob {
  std::string name;
  std::optional<ClientFile> operator()() const {
    const auto* dev = webui::development_front_end();
    auto file = webui::read_client_file(webui::front_end_files(), dev ? &dev->folder : nullptr, name);
    // The page carries its own policy and referrer rule too: relayed, it arrives without the
    // headers that protect() gives it.
    if (file && webui::is_html(file->type)) file->bytes = webui::with_policy_meta(file->bytes, member_page_policy());
    return file;
  }
};

// The body is read and checked on the sign-in pool, never on the I/O thread. A try refused
// before its hash, and one beyond its sender's bound of tries at once (refused unread), are
// answered after the budget's refusal wait from their arrival.
asio::awaitable<HttpResponse> serve_login(std::shared_ptr<ShareSession> s, const HttpRequest& req,
                                          const ServerLimits& limits) {
  auto type = header_value(req.headers, "Content-Type");
  if (!type || !is_json_type(*type)) co_return plain(415, "Expected request with `Content-Type: application/json`");
  if (req.body.size() > limits.login_body_bytes)
    co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  const auto answer_at = std::chrono::steady_clock::now() + s->sign_ins.policy().refusal_wait;
  std::string address = sign_in_address_key(req.peer);
  if (!s->sign_ins.enter(address)) {
    co_await wait_until(answer_at);
    co_return json_error_response(401, i18n::tr("尝试次数太多，请 {n} 秒后再试", {{"n", "1"}}));
  }
  SignInSeat seat{s, address};
  LoginJob job{s, req.body, std::move(address)};
  auto out = co_await on_pool<LoginAnswer>(sign_in_pool(), std::move(job));
  if (!out.value) co_return json_error_response(500, lost_task_text(out.failure));
  const LoginAnswer& answer = *out.value;
  if (answer.notes.held_changed) asio::post(blocking_pool(), EmitStatusJob{s});
  if (answer.refusal == 400) co_return plain(400, "Failed to parse the request body as JSON");
  if (answer.refusal) co_return plain(422, "Failed to deserialize the JSON body into the target type");
  const Result<Login>& result = *answer.login;
  if (!result) {
    if (!answer.notes.hashed) co_await wait_until(answer_at);
    co_return json_error_response(401, member_error_text(result.error(), *s));
  }
  const Login& login = *result;
  json reply = whoami_json(*s, login.member);
  reply["token"] = login.token;
  co_return json_ok(reply);
}

asio::awaitable<HttpResponse> serve_logout(std::shared_ptr<ShareSession> s, const HttpRequest& req) {
  auto token = bearer_token(req.headers);
  if (token) {
    LogoutJob job{s, *token};
    co_await blocking<bool>(std::move(job));
  }
  co_return json_ok(json::object());
}

asio::awaitable<HttpResponse> serve_remote_call(std::shared_ptr<ShareSession> s, state::StateRegistry* states,
                                                std::string name, const HttpRequest& req) {
  auto token = bearer_token(req.headers);
  if (!token) co_return json_error_response(401, i18n::translate("请先登录"));
  ResolveJob resolve{s, *token};
  auto member = co_await blocking<std::optional<team::Member>>(std::move(resolve));
  if (!member.value) co_return json_error_response(500, lost_task_text(member.failure));
  if (!*member.value) co_return json_error_response(401, i18n::translate("登录已失效，请重新登录"));
  json args = json::object();
  if (!req.body.empty()) {
    // Refused rather than read as no arguments: a repeated key would otherwise be one reading
    // for one check and another for the next.
    auto parsed = parse_json_strict(req.body);
    if (!parsed) co_return json_error_response(400, i18n::translate("请求内容不对"));
    args = std::move(*parsed);
  }
  bool ai = is_ai_call(name);
  CallJob job{s, states, **member.value, name, std::move(args)};
  auto out = co_await on_pool<Result<json>>(ai ? ai_pool() : blocking_pool(), std::move(job));
  if (!out.value) co_return json_error_response(500, lost_task_text(out.failure));
  if (!*out.value) co_return json_error_response(400, member_error_text(out.value->error(), *s));
  co_return json_ok(**out.value);
}

asio::awaitable<HttpResponse> serve_member_image(std::shared_ptr<ShareSession> s, std::string kind, int64_t id,
                                                 const HttpRequest& req) {
  auto t = query_param(req.target, "t");
  if (t.repeated) co_return plain(400, "Failed to deserialize query string: duplicate field `t`");
  if (!t.value) co_return json_error_response(401, i18n::translate("请先登录"));
  if (kind == "thumb") {
    // The usual case — a kept member, its row, a thumbnail in the cache — is answered on this
    // thread with the same checks: one short read of the row and a stat, against the two
    // wake-ups of a pool trip. Everything else takes the pool as below.
    if (auto member = kept_session_member(*s, *t.value))
      if (auto kept = cached_member_thumbnail(*s, *member, id)) {
        HttpResponse r;
        r.headers = {{"Content-Type", std::move(kept->type)}, {"Cache-Control", std::string(kImageCaching)}};
        r.body = *kept->bytes;
        co_return r;
      }
  }
  ImageJob job{s, std::move(*t.value), std::move(kind), id};
  auto out = co_await blocking<ImageJob::Answer>(std::move(job));
  if (!out.value) co_return json_error_response(500, lost_task_text(out.failure));
  if (!out.value->signed_in) co_return json_error_response(401, i18n::translate("请先登录"));
  auto& bytes = out.value->bytes;
  if (!bytes) co_return json_error_response(404, member_error_text(bytes.error(), *s));
  HttpResponse r;
  r.headers = {{"Content-Type", std::move(bytes->second)}, {"Cache-Control", std::string(kImageCaching)}};
  r.body = std::move(bytes->first);
  co_return r;
}

asio::awaitable<HttpResponse> serve_client_file(std::string path) {
  size_t start = path.find_first_not_of('/');
  std::string rest = start == std::string::npos ? std::string() : path.substr(start);
  if (rest.starts_with("api/")) co_return json_error_response(404, i18n::translate("没有这个接口"));
  ClientFileJob job{rest};
  auto out = co_await blocking<std::optional<ClientFile>>(std::move(job));
  if (!out.value || !*out.value) co_return json_error_response(404, i18n::translate("找不到页面"));
  HttpResponse r;
  r.headers = {{"Content-Type", (*out.value)->type}};
  r.body = std::move((*out.value)->bytes);
  co_return r;
}

HttpResponse not_allowed() { return plain(405, "Method Not Allowed"); }

// The route table. `req` stays alive for the whole call (the caller owns it).
asio::awaitable<HttpResponse> route_request(std::shared_ptr<ShareSession> s, state::StateRegistry* states,
                                            const HttpRequest& req, const ServerLimits& limits) {
  if (req.body.size() > limits.body_bytes) co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  std::string path = path_of(req.target);
  const std::string& m = req.method;
  if (path == "/api/info") {
    if (m != "GET") co_return not_allowed();
    ShareOptions opts;
    {
      std::lock_guard lock(s->options_mu);
      opts = s->options;
    }
    co_return json_ok(json{{"app", "tagloom"}, {"project", s->project->name}, {"task", s->project->task},
                           {"hostName", opts.hostName}});
  }
  if (path == "/api/login") {
    if (m != "POST") co_return not_allowed();
    HttpResponse r = co_await serve_login(s, req, limits);
    co_return r;
  }
  if (path == "/api/logout") {
    if (m != "POST") co_return not_allowed();
    HttpResponse r = co_await serve_logout(s, req);
    co_return r;
  }
  if (path.starts_with("/api/call/") && path.find('/', 10) == std::string::npos && path.size() > 10) {
    if (m != "POST") co_return not_allowed();
    std::string name = webui::percent_decode(std::string_view(path).substr(10));
    if (!valid_utf8(name)) co_return plain(400, "Invalid URL: path segment is not UTF-8");
    HttpResponse r = co_await serve_remote_call(s, states, std::move(name), req);
    co_return r;
  }
  for (const char* kind : {"image", "screen", "thumb"}) {
    std::string prefix = std::string("/api/") + kind + "/";
    if (path.starts_with(prefix) && path.size() > prefix.size() && path.find('/', prefix.size()) == std::string::npos) {
      if (m != "GET") co_return not_allowed();
      auto id = parse_id(webui::percent_decode(std::string_view(path).substr(prefix.size())));
      if (!id) co_return plain(400, "Invalid URL: Cannot parse the image id");
      HttpResponse r = co_await serve_member_image(s, kind, *id, req);
      co_return r;
    }
  }
  if (path == "/api/ws") co_return plain(400, "Connection header did not include 'upgrade'");
  // A page answered to TRACE or CONNECT would tell a proxy or a script it was something else.
  if (m == "TRACE" || m == "CONNECT") co_return not_allowed();
  HttpResponse r = co_await serve_client_file(path);
  co_return r;
}

// Direct and relayed requests alike.
asio::awaitable<HttpResponse> route(std::shared_ptr<ShareSession> s, state::StateRegistry* states,
                                    const HttpRequest& req, const ServerLimits& limits) {
  HttpResponse r = co_await route_request(std::move(s), states, req, limits);
  protect(r, path_of(req.target).starts_with("/api/"));
  co_return r;
}

// The request's head as the route sees it: its first `fields` fields, the ones before the body.
// The parser adds a chunked body's trailer fields after them, and a route must not take an
// Authorization (or anything else) that came only after the body.
HttpRequest to_request(const http::request<http::string_body>& req, size_t fields) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) {
    if (out.headers.size() == fields) break;
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = req.body();
  return out;
}

// Transfer-Encoding, when sent at all, must be "chunked" alone: any other coding would leave the
// body unread and its bytes taken for the next request.
bool transfer_encoding_ok(const http::request_parser<http::string_body>::value_type& head) {
  auto range = head.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return true;
  if (std::next(range.first) != range.second) return false;
  std::string_view v = range.first->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return beast::iequals(v, "chunked");
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse r, unsigned version, bool keep,
                                     const ServerLimits& limits) {
  // Refusals made before routing are protected here; routed replies already are.
  if (!has_header(r, "X-Content-Type-Options")) protect(r, true);
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keep);
  res.body() = std::move(r.body);
  res.prepare_payload();
  stream.expires_after(limits.write_time);
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec && keep;
}

// The table key of the token a connection sent last: a member's grid sends the same one with
// every thumbnail, and the key is a pure function of it.
struct TokenMemo {
  std::string token, key;
  const std::string& key_of(std::string_view t) {
    if (key.empty() || t != token) {
      token.assign(t);
      key = token_key(t);
    }
    return key;
  }
};

// A kept thumbnail's whole reply head, as write_response would send it for a kept-alive HTTP/1.1
// request: the route's headers, protect()'s, then the length.
std::string kept_thumbnail_head(std::string_view type, size_t length) {
  std::string head;
  head.reserve(320);
  head.append("HTTP/1.1 200 OK\r\nContent-Type: ").append(type);
  head.append("\r\nCache-Control: ").append(kImageCaching);
  head.append("\r\nX-Content-Type-Options: ").append(kNoSniff);
  head.append("\r\nReferrer-Policy: ").append(kNoReferrer);
  head.append("\r\nContent-Security-Policy: ").append(kLoadNothing);
  head.append("\r\nContent-Length: ").append(std::to_string(length)).append("\r\n\r\n");
  return head;
}

struct KeptReply {
  std::string head;
  std::shared_ptr<const std::string> body;
};

// The steady state of a member's grid — GET /api/thumb/{digits}?t= of a kept member, the row read
// afresh with its assignment rule, a thumbnail the cache holds — answered without building a
// request copy, a response or beast's serializer. None for anything else (another form of the id,
// a query the route refuses, a member to load, a refusal): the caller routes it as usual, and the
// route gives the same answer for this request as this does.
std::optional<KeptReply> kept_thumbnail_reply(ShareSession& s, std::string_view target, TokenMemo& memo) {
  constexpr std::string_view prefix = "/api/thumb/";
  if (!target.starts_with(prefix)) return std::nullopt;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view digits = target.substr(prefix.size(), q - prefix.size());
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  auto t = query_param(target, "t");
  if (t.repeated || !t.value) return std::nullopt;
  auto member = kept_key_member(s, memo.key_of(*t.value));
  if (!member) return std::nullopt;
  auto kept = cached_member_thumbnail(s, *member, id);
  if (!kept || webui::is_html(kept->type)) return std::nullopt;
  return KeptReply{kept_thumbnail_head(kept->type, kept->bytes->size()), std::move(kept->bytes)};
}

// After a refusal while the client may still be sending: stop writing, then take what it sends
// for a moment (at most `most` bytes), so closing does not reset the connection before the answer
// is read.
asio::awaitable<void> linger_close(beast::tcp_stream& stream, size_t most = 8u * 1024 * 1024) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  std::vector<char> sink(65536);
  for (size_t total = 0; total < most;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

// ---- member sockets over a direct connection ----

struct WsConn {
  WsConn(beast::tcp_stream s, const FrameLimits& limits) : ws(std::move(s), limits), watchdog(ws.get_executor()) {}
  websocket::stream<WatchedStream<beast::tcp_stream>> ws;
  asio::steady_timer watchdog;
  bool closed = false;
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

void arm_watchdog(const std::shared_ptr<WsConn>& c, std::chrono::steady_clock::time_point at) {
  c->watchdog.expires_at(at);
  c->watchdog.async_wait([c](beast::error_code ec) {
    if (!ec) c->close();
  });
}

asio::awaitable<void> run_socket_writer(std::shared_ptr<WsConn> c, std::shared_ptr<TextQueue> out, ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  Signal signal(ex);
  auto w = out->wake.add(signal.notifier());
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  while (!c->closed) {
    if (!drain_until && out->closed()) drain_until = std::chrono::steady_clock::now() + limits.socket_drain_time;
    auto text = out->try_pop();
    if (!text) {
      if (out->finished()) break;
      co_await signal.wait();
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + limits.write_time;
    if (drain_until && *drain_until < deadline) deadline = *drain_until;
    arm_watchdog(c, deadline);
    c->ws.text(true);
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    c->watchdog.cancel();
    if (ec) break;
  }
  out->wake.remove(w);
  out->close();
  out->clear();
  c->close();
}

asio::awaitable<void> run_socket_reader(std::shared_ptr<WsConn> c, std::shared_ptr<TextQueue> in) {
  auto ex = co_await asio::this_coro::executor;
  Signal signal(ex);
  auto w = in->wake.add(signal.notifier());
  beast::flat_buffer buffer;
  while (!c->closed) {
    auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    if (!c->ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    bool pushed = false;
    while (!pushed && !c->closed) {
      auto r = in->try_push(text);
      if (r == TextQueue::Push::Done) pushed = true;
      else if (r == TextQueue::Push::Closed) break;
      else co_await signal.wait();
    }
    if (!pushed) break;
  }
  in->wake.remove(w);
  in->close();
}

asio::awaitable<void> run_direct_socket(std::shared_ptr<WsConn> c, team::Member member,
                                        std::shared_ptr<ShareSession> s, std::string key, ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto in = std::make_shared<TextQueue>(64);
  auto out = std::make_shared<TextQueue>(kSocketQueueTexts);
  asio::co_spawn(ex, run_socket_writer(c, out, limits), asio::detached);
  asio::co_spawn(ex, run_socket_reader(c, in), asio::detached);
  co_await run_share_socket(std::move(member), std::move(s), std::move(key), in, out);
}

bool header_has_token(const http::request<http::string_body>& req, http::field f, std::string_view token) {
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it) {
    std::string low;
    for (char ch : it->value()) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    size_t pos = 0;
    while (pos <= low.size()) {
      size_t comma = low.find(',', pos);
      std::string_view part = std::string_view(low).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part == token) return true;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return false;
}

// Returns whether the connection now belongs to a socket (or is done).
asio::awaitable<void> serve_member_socket(std::shared_ptr<ShareServer> srv, std::shared_ptr<ShareSession> s,
                                          beast::tcp_stream& stream, http::request<http::string_body> req,
                                          bool& taken) {
  taken = false;
  const ServerLimits& limits = srv->limits;
  auto t = query_param(req.target(), "t");
  HttpResponse refusal;
  bool refused = true;
  if (t.repeated) {
    refusal = plain(400, "Failed to deserialize query string: duplicate field `t`");
  } else if (req.method() != http::verb::get) {
    refusal = plain(405, "Method Not Allowed");
  } else if (!header_has_token(req, http::field::connection, "upgrade")) {
    refusal = plain(400, "Connection header did not include 'upgrade'");
  } else if (!header_has_token(req, http::field::upgrade, "websocket")) {
    refusal = plain(400, "`Upgrade` header did not include 'websocket'");
  } else if (req[http::field::sec_websocket_version] != "13") {
    refusal = plain(400, "`Sec-WebSocket-Version` header did not include '13'");
  } else if (req[http::field::sec_websocket_key].empty()) {
    refusal = plain(400, "`Sec-WebSocket-Key` header missing");
  } else {
    refused = false;
  }
  std::optional<team::Member> member;
  if (!refused) {
    if (t.value) {
      ResolveJob resolve{s, *t.value};
      auto r = co_await blocking<std::optional<team::Member>>(std::move(resolve));
      if (r.value) member = *r.value;
    }
    if (!member) {
      refusal = json_error_response(401, i18n::translate("请先登录"));
      refused = true;
    }
  }
  if (refused) {
    co_await write_response(stream, std::move(refusal), req.version(), false, limits);
    co_return;
  }
  taken = true;
  auto c = std::make_shared<WsConn>(std::move(stream), limits.socket_frames);
  beast::get_lowest_layer(c->ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = limits.header_time;
  to.idle_timeout = limits.socket_idle_time;
  to.keep_alive_pings = true;
  c->ws.set_option(to);
  c->ws.read_message_max(limits.socket_message_bytes);
  auto [ec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string key = token_key(*t.value);
  co_await run_direct_socket(c, std::move(*member), std::move(s), std::move(key), limits);
}

struct IdleMark {
  IoLane& lane;
  beast::tcp_stream* stream;
  IdleMark(IoLane& l, beast::tcp_stream* st) : lane(l), stream(st) { lane.idle.insert(stream); }
  ~IdleMark() { lane.idle.erase(stream); }
};

// Gives the connection's part of the caps back when it ends; declared after the stream, so the
// slot lets go of the stream before the stream goes.
struct SlotHold {
  ShareServer& srv;
  std::shared_ptr<ConnSlot> slot;
  ~SlotHold() {
    slot->stream = nullptr;
    srv.conns.release(*slot);
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<ShareServer> srv, IoLane& lane, tcp::socket socket,
                                       std::shared_ptr<ConnSlot> slot) {
  const ServerLimits& limits = srv->limits;
  beast::tcp_stream stream(std::move(socket));
  slot->stream = &stream;
  SlotHold hold{*srv, slot};
  beast::flat_buffer buffer;
  bool first = true;
  TokenMemo memo;
  for (;;) {
    if (srv->stopping) co_return;
    if (!srv->conns.set_waiting(slot, true)) co_return;
    if (buffer.size() == 0) {
      // Waiting for a request to begin: the idle time on a kept-alive connection.
      IdleMark mark(lane, &stream);
      stream.expires_after(first ? limits.silent_time : limits.idle_time);
      auto space = buffer.prepare(4096);
      auto [ec, n] = co_await stream.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    stream.expires_after(limits.header_time);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (!srv->conns.set_waiting(slot, false)) co_return;
    // A sign-in's refusal takes little of what follows it: a browser never sends a large one, and
    // reading a flood of large ones to the end would keep the I/O thread from the members.
    const size_t linger_bytes =
        path_of(parser.get().target()) == "/api/login" ? 16 * limits.login_body_bytes : 8u * 1024 * 1024;
    if (hec == http::error::body_limit) {
      co_await write_response(stream, plain(413, "Failed to buffer the request body: length limit exceeded"), 11, false,
                              limits);
      co_await linger_close(stream, linger_bytes);
      co_return;
    }
    if (hec == http::error::header_limit) {
      co_await write_response(stream, plain(431, "Request Header Fields Too Large"), 11, false, limits);
      co_return;
    }
    if (hec) {
      if (hec != beast::error::timeout && hec != asio::error::eof && hec != asio::error::operation_aborted)
        co_await write_response(stream, plain(400, "Bad Request"), 11, false, limits);
      co_return;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    std::string path = path_of(head.target());
    const size_t head_fields = static_cast<size_t>(std::distance(head.begin(), head.end()));
    if (!transfer_encoding_ok(head)) {
      co_await write_response(stream, plain(400, "Unsupported `Transfer-Encoding`"), version, false, limits);
      co_await linger_close(stream, linger_bytes);
      co_return;
    }
    if (head.count(http::field::host) > 1 || !host_allowed(head[http::field::host], srv->own_names)) {
      co_await write_response(stream, plain(400, "Invalid `Host` header"), version, false, limits);
      co_await linger_close(stream, linger_bytes);
      co_return;
    }
    size_t body_bytes = limits.body_bytes;
    if (path == "/api/login" && head.method() == http::verb::post) {
      auto type = head[http::field::content_type];
      if (!is_json_type(type)) {
        co_await write_response(stream, plain(415, "Expected request with `Content-Type: application/json`"), version,
                                false, limits);
        co_await linger_close(stream, linger_bytes);
        co_return;
      }
      body_bytes = limits.login_body_bytes;
      parser.body_limit(body_bytes);
    }
    if (parser.content_length() && *parser.content_length() > body_bytes) {
      co_await write_response(stream, plain(413, "Failed to buffer the request body: length limit exceeded"), version,
                              false, limits);
      co_await linger_close(stream, linger_bytes);
      co_return;
    }
    stream.expires_after(limits.body_time);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bn;
    if (bec == http::error::body_limit) {
      co_await write_response(stream, plain(413, "Failed to buffer the request body: length limit exceeded"), version,
                              false, limits);
      co_await linger_close(stream, linger_bytes);
      co_return;
    }
    if (bec) {
      // A body that breaks the framing (a bad chunk size, say) is answered; a peer that went
      // away or ran out of time is not.
      if (bec != beast::error::timeout && bec != asio::error::eof && bec != http::error::partial_message &&
          bec != asio::error::operation_aborted && bec != asio::error::connection_reset)
        co_await write_response(stream, plain(400, "Bad Request"), version, false, limits);
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    auto session = srv->session.lock();
    if (!session) co_return;
    if (path == "/api/ws" && websocket::is_upgrade(req)) {
      bool taken = false;
      co_await serve_member_socket(srv, session, stream, std::move(req), taken);
      co_return;
    }
    bool keep = req.keep_alive() && !srv->stopping;
    if (keep && version == 11 && req.method() == http::verb::get && req.body().empty()) {
      if (auto kept = kept_thumbnail_reply(*session, req.target(), memo)) {
        session.reset();
        req = {};
        stream.expires_after(limits.write_time);
        std::array<asio::const_buffer, 2> parts{asio::buffer(kept->head), asio::buffer(*kept->body)};
        auto [wec, wn] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) {
          beast::error_code ec;
          stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
        continue;
      }
    }
    HttpRequest in = to_request(req, head_fields);
    req = {};
    if (beast::error_code pec; path == "/api/login") in.peer = stream.socket().remote_endpoint(pec).address().to_string();
    HttpResponse r = co_await route(session, srv->states, in, limits);
    session.reset();
    bool again = co_await write_response(stream, std::move(r), version, keep, limits);
    if (!again) {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// Out of descriptors: the waiting connection would make accept fail at once, again and again.
// The reserve lets one be taken and closed, and the short pause keeps the listener from spinning
// while the process stays out of them.
asio::awaitable<void> shed_waiting_connection(std::shared_ptr<ShareServer> srv, asio::steady_timer& pause) {
  if (srv->reserve_fd >= 0) {
    ::close(srv->reserve_fd);
    srv->reserve_fd = -1;
  }
  int fd = ::accept4(srv->acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  srv->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pause.expires_after(std::chrono::milliseconds(20));
  auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

struct CloseOnLane {
  std::shared_ptr<ConnSlot> slot;
  void operator()() const {
    if (slot->stream) slot->stream->close();
  }
};

asio::awaitable<void> accept_loop(std::shared_ptr<ShareServer> srv) {
  asio::steady_timer pause(srv->lanes.front()->ioc);
  for (;;) {
    IoLane& lane = srv->pick_lane();
    auto [ec, socket] = co_await srv->acceptor->async_accept(lane.ioc, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!srv->acceptor->is_open()) co_return;
      if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
        co_await shed_waiting_connection(srv, pause);
      continue;
    }
    beast::error_code aec;
    auto remote = socket.remote_endpoint(aec);
    std::shared_ptr<ConnSlot> victim;
    std::shared_ptr<ConnSlot> slot = aec ? nullptr : srv->conns.admit(remote.address(), lane, victim);
    if (victim) asio::post(victim->lane->ioc, CloseOnLane{victim});
    if (!slot) {
      // Over a cap: closed at once, so the peer learns it without waiting.
      socket.close(aec);
      continue;
    }
    // Small replies right after larger ones must not wait for the peer's delayed acknowledgement.
    beast::error_code nec;
    socket.set_option(tcp::no_delay(true), nec);
    asio::co_spawn(lane.ioc, serve_connection(srv, lane, std::move(socket), std::move(slot)), asio::detached);
  }
}

// Runs one in-process request on a server thread and hands the answer on.
asio::awaitable<void> answer_in_process(std::shared_ptr<ShareServer> srv, std::shared_ptr<ShareSession> s,
                                        HttpRequest req, std::function<void(HttpResponse)> done) {
  HttpResponse r = co_await route(s, srv->states, req, srv->limits);
  done(std::move(r));
}

// Raises the soft descriptor limit to the hard one, once, and gives the soft limit.
size_t descriptor_limit() {
  static const size_t limit = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return size_t{1024};
    if (rl.rlim_cur < rl.rlim_max) {
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
  }();
  return limit;
}

}  // namespace

struct Router::Impl {
  std::weak_ptr<ShareSession> session;
  std::shared_ptr<ShareServer> server;
};

Router::Router(std::weak_ptr<ShareSession> session) : impl(std::make_unique<Impl>()) { impl->session = std::move(session); }
Router::~Router() = default;

void Router::handle(HttpRequest request, std::function<void(HttpResponse)> done) {
  auto s = impl->session.lock();
  auto srv = impl->server;
  if (!s || !srv || srv->stopping || s->stop_flag) {
    // A stopped share knows nobody any more.
    done(json_error_response(401, i18n::translate("请先登录")));
    return;
  }
  asio::co_spawn(srv->pick_lane().ioc, answer_in_process(srv, std::move(s), std::move(request), std::move(done)), asio::detached);
}

HttpResponse Router::handle_blocking(HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  handle(std::move(request), [promise](HttpResponse r) { promise->set_value(std::move(r)); });
  return future.get();
}

Status start_share_server(const std::shared_ptr<ShareSession>& session, state::StateRegistry* states, uint16_t port) {
  auto srv = std::make_shared<ShareServer>();
  srv->session = session;
  srv->states = states;
  srv->limits = server_limits();
  // Well below the descriptor limit: the project, its images and the relay need theirs too.
  srv->conns.configure(std::min(srv->limits.connections, descriptor_limit() / 2), srv->limits.connections_per_address);
  srv->own_names = own_host_names();
  srv->reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Each request costs the I/O thread a few system calls: one thread caps the share far below
  // what the pool behind it serves. Half the cores, at most four, leaves room for the pool.
  unsigned lanes = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < lanes; ++i) srv->lanes.push_back(std::make_unique<IoLane>());
  srv->acceptor.emplace(srv->lanes.front()->ioc);
  tcp::acceptor& acceptor = *srv->acceptor;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return fail(AppError::io(ec.message()));
  for (auto& lane : srv->lanes) lane->work.emplace(lane->ioc.get_executor());

  auto router = std::make_shared<Router>(session);
  router->impl->server = srv;
  {
    std::lock_guard lock(session->router_mu);
    session->router = router;
  }
  session->port = acceptor.local_endpoint().port();
  std::weak_ptr<ShareServer> weak = srv;
  {
    std::lock_guard lock(session->shutdown_mu);
    session->shutdown = [weak] {
      auto s = weak.lock();
      if (!s) return;
      IoLane* here = nullptr;
      for (auto& lane : s->lanes)
        if (lane->ioc.get_executor().running_in_this_thread()) here = lane.get();
      if (here) s->shutdown_lane(*here);
      // The listener is closed before the stop returns, so the port is free for a restart. Only
      // the first lane is waited for: its part never waits on another lane, so no two stops
      // running on two lanes can wait on each other.
      std::optional<std::future<void>> first;
      for (auto& lane : s->lanes) {
        if (lane.get() == here) continue;
        IoLane* l = lane.get();
        if (l == s->lanes.front().get()) {
          auto done = std::make_shared<std::promise<void>>();
          first = done->get_future();
          asio::post(l->ioc, [s, l, done] {
            s->shutdown_lane(*l);
            done->set_value();
          });
        } else {
          asio::post(l->ioc, [s, l] { s->shutdown_lane(*l); });
        }
      }
      if (first) first->wait_for(std::chrono::seconds(5));
    };
  }
  asio::co_spawn(srv->lanes.front()->ioc, accept_loop(srv), asio::detached);
  for (auto& lane : srv->lanes) {
    share_thread_started();
    std::thread([srv, l = lane.get()]() mutable {
      l->ioc.run();
      srv.reset();
      share_thread_ended();
    }).detach();
  }
  return {};
}

}  // namespace tagloom::share
