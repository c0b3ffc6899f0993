#include "share/server/socket.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "share/events.hpp"
#include "share/locks.hpp"
#include "share/server/auth.hpp"
#include "share/server/limits.hpp"
#include "share/server/signal.hpp"

namespace tagloom::share {

namespace asio = boost::asio;

namespace {

enum class Ending { None, Stop, Gone };

struct SocketRun {
  team::Member member;
  std::shared_ptr<ShareSession> session;
  std::string key;
  std::shared_ptr<TextQueue> in, out;
  uint64_t kick_gen = 0;

  Ending ending() const {
    if (session->stop_flag.load()) return Ending::Stop;
    if (session->kick_generation(member.id) != kick_gen) return Ending::Gone;
    if (!token_alive(*session, key)) return Ending::Gone;
    if (out->closed()) return Ending::Gone;
    return Ending::None;
  }
};

std::optional<int64_t> view_image(const sorted_json& msg) {
  auto it = msg.find("imageId");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

void handle_member_text(ShareSession& session, int64_t member_id, const std::string& text) {
  sorted_json msg = sorted_json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "view")
    set_presence_image(session, member_id, view_image(msg));
  else if (t == "ping")
    touch_member_locks(session, member_id);
}

enum class Pushed { Done, Ended };

// Waits for room; gives up when the session must end or, with a deadline, when it passes.
asio::awaitable<Pushed> push_wait(SocketRun& run, Signal& signal, const std::string& text, bool watch_end,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto r = run.out->try_push(text);
    if (r == TextQueue::Push::Done) co_return Pushed::Done;
    if (r == TextQueue::Push::Closed) co_return Pushed::Ended;
    if (watch_end && run.ending() != Ending::None) co_return Pushed::Ended;
    if (std::chrono::steady_clock::now() >= deadline) co_return Pushed::Ended;
    co_await signal.wait(deadline);
  }
}

}  // namespace

asio::awaitable<void> run_share_socket(team::Member member, std::shared_ptr<ShareSession> session,
                                       std::string token_key, std::shared_ptr<TextQueue> incoming,
                                       std::shared_ptr<TextQueue> outgoing) {
  auto ex = co_await asio::this_coro::executor;
  Signal signal(ex);
  SocketRun run{std::move(member), session, std::move(token_key), incoming, outgoing};
  auto notify = signal.notifier();
  auto w_session = session->wake.add(notify);
  auto w_in = incoming->wake.add(notify);
  auto w_out = outgoing->wake.add(notify);
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  uint64_t cursor = session->events.end();
  run.kick_gen = session->kick_generation(run.member.id);
  std::string snapshot = open_member_presence(*session, run.member);
  co_await push_wait(run, signal, snapshot, true, kNever);

  // The kicked member's own "kick" is what signs its browser out. The loop usually sees the ended
  // token before it reads that event from the ring, so the socket owes it unless it went out already.
  const std::string kick_text = share_event_text("kick", sorted_json{{"memberId", run.member.id}});
  bool kick_sent = false;

  for (bool done = false; !done;) {
    Ending e = run.ending();
    if (e == Ending::Stop) {
      // The last text: a reader that has stopped taking data gets a short grace, no more.
      std::string closed = share_event_text("closed", sorted_json::object());
      auto until = std::chrono::steady_clock::now() + server_limits().socket_drain_time;
      co_await push_wait(run, signal, closed, false, until);
      break;
    }
    if (e == Ending::Gone) break;
    bool busy = false;
    while (auto text = incoming->try_pop()) {
      handle_member_text(*session, run.member.id, *text);
      busy = true;
    }
    if (incoming->finished()) break;
    auto batch = session->events.read(cursor);
    for (const auto& text : batch.texts) {
      if (!text) continue;
      busy = true;
      if (*text == kick_text) kick_sent = true;
      if (co_await push_wait(run, signal, *text, true, kNever) == Pushed::Ended) {
        if (*text == kick_text) kick_sent = false;
        // Stopping still owes the member its "closed": go round once more.
        if (run.ending() != Ending::Stop) done = true;
        break;
      }
    }
    if (!done && !busy) co_await signal.wait();
  }

  if (!kick_sent && !session->stop_flag.load() && session->kick_generation(run.member.id) != run.kick_gen) {
    // Like "closed": a reader that has stopped taking data gets a short grace, no more.
    auto until = std::chrono::steady_clock::now() + server_limits().socket_drain_time;
    co_await push_wait(run, signal, kick_text, false, until);
  }

  session->wake.remove(w_session);
  incoming->wake.remove(w_in);
  outgoing->wake.remove(w_out);
  close_member_presence(*session, run.member.id);
  outgoing->close();
}

}  // namespace tagloom::share
