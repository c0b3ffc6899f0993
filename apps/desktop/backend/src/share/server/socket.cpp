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
  std::shared_ptr<std::atomic<bool>> unseated = std::make_shared<std::atomic<bool>>(false);

  Ending ending() const {
    if (session->stop_flag.load()) return Ending::Stop;
    if (session->kick_generation(member.id) != kick_gen) return Ending::Gone;
    if (!token_alive(*session, key)) return Ending::Gone;
    if (out->closed() || unseated->load()) return Ending::Gone;
    return Ending::None;
  }
};

// Takes a seat for the socket; the oldest sockets of the same token or member beyond the caps
// are told to end.
uint64_t take_seat(ShareSession& session, const SocketRun& run, const ServerLimits& limits, std::function<void()> wake) {
  std::vector<std::function<void()>> ended;
  uint64_t id;
  {
    std::lock_guard lock(session.seats_mu);
    id = session.next_seat++;
    session.seats.push_back(SocketSeat{id, run.member.id, run.key, run.unseated, std::move(wake)});
    size_t same_token = 0, same_member = 0;
    for (const auto& seat : session.seats) {
      same_token += seat.tokenKey == run.key;
      same_member += seat.memberId == run.member.id;
    }
    for (auto it = session.seats.begin(); it != session.seats.end() && it->id != id;) {
      bool token_over = it->tokenKey == run.key && same_token > limits.sockets_per_token;
      bool member_over = it->memberId == run.member.id && same_member > limits.sockets_per_member;
      if (!token_over && !member_over) {
        ++it;
        continue;
      }
      same_token -= it->tokenKey == run.key;
      same_member -= it->memberId == run.member.id;
      it->ended->store(true);
      ended.push_back(std::move(it->wake));
      it = session.seats.erase(it);
    }
  }
  for (auto& wake : ended) wake();
  return id;
}

void leave_seat(ShareSession& session, uint64_t id) {
  std::lock_guard lock(session.seats_mu);
  std::erase_if(session.seats, [id](const SocketSeat& seat) { return seat.id == id; });
}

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

struct MemberText {
  enum Kind { Other, View, Ping } kind = Other;
  std::optional<int64_t> image;
};

MemberText read_member_text(const std::string& text) {
  sorted_json msg = sorted_json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return {};
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return {};
  const auto& t = type->get_ref<const std::string&>();
  if (t == "view") return {MemberText::View, view_image(msg)};
  if (t == "ping") return {MemberText::Ping, std::nullopt};
  return {};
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

// GCC 12 takes the frame allocator of Asio for a mismatched pair once this body is inlined far
// enough; the pair is Asio's own and matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_share_socket(team::Member member, std::shared_ptr<ShareSession> session,
                                       std::string token_key, std::shared_ptr<TextQueue> incoming,
                                       std::shared_ptr<TextQueue> outgoing) {
  auto ex = co_await asio::this_coro::executor;
  Signal signal(ex);
  const ServerLimits limits = server_limits();
  SocketRun run{std::move(member), session, std::move(token_key), incoming, outgoing};
  auto notify = signal.notifier();
  auto w_session = session->wake.add(notify);
  auto w_in = incoming->wake.add(notify);
  auto w_out = outgoing->wake.add(notify);
  const uint64_t seat = take_seat(*session, run, limits, notify);
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  // A member's views: the newest one waiting, and when the next may take effect.
  std::optional<std::optional<int64_t>> pending_view;
  auto next_view = std::chrono::steady_clock::time_point::min();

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
      auto until = std::chrono::steady_clock::now() + limits.socket_drain_time;
      co_await push_wait(run, signal, closed, false, until);
      break;
    }
    if (e == Ending::Gone) break;
    bool busy = false;
    bool too_long = false;
    while (auto text = incoming->try_pop()) {
      busy = true;
      if (text->size() > limits.socket_message_bytes) {
        too_long = true;
        break;
      }
      MemberText msg = read_member_text(*text);
      if (msg.kind == MemberText::View) pending_view = msg.image;
      else if (msg.kind == MemberText::Ping) touch_member_locks(*session, run.member.id);
    }
    if (too_long || incoming->finished()) break;
    if (pending_view && std::chrono::steady_clock::now() >= next_view) {
      set_presence_image(*session, run.member.id, *pending_view);
      pending_view.reset();
      next_view = std::chrono::steady_clock::now() + limits.view_interval;
    }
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
    if (!done && !busy) co_await signal.wait(pending_view ? next_view : kNever);
  }

  if (!kick_sent && !session->stop_flag.load() && session->kick_generation(run.member.id) != run.kick_gen) {
    // Like "closed": a reader that has stopped taking data gets a short grace, no more.
    auto until = std::chrono::steady_clock::now() + limits.socket_drain_time;
    co_await push_wait(run, signal, kick_text, false, until);
  }

  session->wake.remove(w_session);
  incoming->wake.remove(w_in);
  outgoing->wake.remove(w_out);
  leave_seat(*session, seat);
  close_member_presence(*session, run.member.id);
  outgoing->close();
}
#pragma GCC diagnostic pop

}  // namespace tagloom::share
