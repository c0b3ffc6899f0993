#pragma once
// The running collaboration session: what the server, the relay tunnel, the member sockets and
// the desktop commands share while a project is shared. Each changing field has its own mutex,
// held alone and briefly: never two at once, never across a wait, a database call or an event.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "share/options.hpp"
#include "share/server/sign_in_guard.hpp"
#include "share/share.hpp"
#include "support/file_cache.hpp"
#include "support/reader_pool.hpp"
#include "team/members.hpp"

namespace tagloom::lib {
class AppHandle;
}

namespace tagloom::share {

// Callbacks run on the notifying thread and must only hand work on (an Asio socket posts to its
// own executor); one may still run once right after its removal, so it owns what it touches.
class Wakeups {
 public:
  using Id = uint64_t;
  Id add(std::function<void()> wake);
  void remove(Id id);
  void notify();

 private:
  std::mutex mu_;
  Id next_ = 1;
  std::map<Id, std::function<void()>> fns_;
};

// Share events for the member sockets: 256 slots, written once per event; a send never waits and
// a reader that falls behind learns how many it missed.
class EventRing {
 public:
  static constexpr size_t kSlots = 256;
  struct Batch {
    uint64_t missed = 0;
    std::vector<std::shared_ptr<const std::string>> texts;
  };
  void send(std::string text);
  // A reader's position: the sequence number of the next event it wants.
  uint64_t end() const;
  // Everything from `cursor` on (the newest kSlots at most), moving `cursor` to the end.
  Batch read(uint64_t& cursor) const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::array<std::shared_ptr<const std::string>, kSlots> slots_;
};

struct ImageLock {
  std::string holder;
  std::chrono::steady_clock::time_point taken;
  int64_t memberId = 0;
};

struct PresenceEntry {
  std::optional<int64_t> imageId;
  std::string name;
  std::string role;
  int64_t memberId = 0;
  int64_t sockets = 0;
  int64_t since = 0;
};

// A live member socket (direct or relayed), for the caps per token and per member.
struct SocketSeat {
  uint64_t id = 0;
  int64_t memberId = 0;
  std::string tokenKey;
  std::shared_ptr<std::atomic<bool>> ended;  // set when a newer socket takes the seat
  std::function<void()> wake;
};

struct RelayStatus {
  std::string state = "off";  // "off", "connecting", "online" or "error"
  std::string url;
  std::string error;
};

struct Router;  // the collaboration server's routes; defined by the server

struct ShareSession {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Builds the state around an open project; the server adds its router, port and shutdown.
  ShareSession(lib::AppHandle& app, std::shared_ptr<state::Project> project, ShareOptions options);

  lib::AppHandle* const app;
  const std::shared_ptr<state::Project> project;
  EventRing events;
  std::atomic<bool> stop_flag{false};

  std::mutex options_mu;
  ShareOptions options;

  // Keyed by the SHA-256 (hex) of the token, so a look-up's timing says nothing of the token.
  std::mutex tokens_mu;
  std::map<std::string, int64_t> tokens;

  // Failed sign-ins per member and per address; keeps its own lock.
  SignInGuard sign_ins;

  // Members behind live tokens as last read (roles already made effective), so a request for an
  // image needs no database work to learn who asks. Any team change drops the member and moves
  // the generation; a reader that began before a change does not store what it read.
  std::mutex members_mu;
  std::map<int64_t, team::Member> members;
  uint64_t members_generation = 0;

  // Read-only connections for the server's hot look-ups (image routes), so requests served at
  // once do not queue on the project's one connection.
  support::ReaderPool readers;
  // Thumbnails members asked for, kept in memory and checked against their files.
  support::FileCache thumbs;

  std::mutex locks_mu;
  std::map<int64_t, ImageLock> locks;

  std::mutex presence_mu;
  std::map<int64_t, PresenceEntry> presence;

  // Oldest first.
  std::mutex seats_mu;
  std::list<SocketSeat> seats;
  uint64_t next_seat = 1;

  // Raised by a kick, per member: a socket that saw generation g ends once it differs.
  std::mutex kicks_mu;
  std::map<int64_t, uint64_t> kicks;

  std::mutex shutdown_mu;
  std::function<void()> shutdown;  // one-shot: taken out and called by the stop

  std::mutex relay_mu;
  RelayStatus relay;

  std::mutex router_mu;
  std::shared_ptr<Router> router;

  std::atomic<uint16_t> port{0};

  // Monotonic time for the image locks; tests put a fake clock here before any lock is taken.
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Wall-clock Unix seconds for presence `since`; replaceable the same way.
  std::function<int64_t()> unix_now;

  // The `Share` that holds this session (set by install_share_session): a status is emitted only
  // while the session is still the one in it, checked under its lock.
  std::mutex owner_mu;
  std::weak_ptr<Share> owner;

  // Woken after every change a member socket or the relay tunnel must see: an event, a token
  // ended, a kick, the stop. Watchers re-read what they care about when woken.
  Wakeups wake;

  uint64_t kick_generation(int64_t member_id);
  // Raises the member's kick signal and wakes the watchers.
  void raise_kick(int64_t member_id);
  // Drops what is kept of the member (see `members`).
  void forget_member(int64_t member_id);
};

}  // namespace tagloom::share
