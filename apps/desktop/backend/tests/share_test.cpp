/*
 * Exercises project sharing inside one process: a real project in a temporary folder, a session
 * installed in a Share, and desktop commands run straight from the command table. The fixture
 * supplies both clocks and records what the app emits, so tests can check the session's maps, the
 * database rows and the exact order and text of events. The usual path is to start a session,
 * drain the events left from setup, act, then drain again and compare. Event lists are emptied by
 * reading them, so a missing drain makes earlier events show up in a later check. Session maps are
 * changed under their own mutexes, and mostly read without them once no other thread is running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "commands/command.hpp"
#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_dir.hpp"
#include "lib/project_settings.hpp"
#include "share/events.hpp"
#include "share/locks.hpp"
#include "share/review.hpp"
#include "share/session_api.hpp"
#include "share/status.hpp"
#include "state/app_state.hpp"
#include "team/activity.hpp"
#include "team/member_store.hpp"

namespace share_test {

using namespace tagloom;
using tagloom::testkit::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Holds copies, because the callback receives a string_view and a reference that need not live
// beyond the emit call.
struct Event {
  std::string name;
  json payload;
};

// A project, a session around it installed in a `Share`, a fake lock clock and every event the
// desktop window would have received.
class ShareState : public ::testing::Test {
 protected:
  // Language, key folder and probe target are set through free functions, so each test sets them
  // again here. Chinese is the base language because many expectations compare translated text,
  // and the loopback probe makes the share address predictable. Commands find the project and the
  // share through the two objects registered in states.
  void SetUp() override {
    i18n::set_language("zh");
    share::set_share_key_dir(root / "roaming");
    share::set_lan_probe_target("127.0.0.1");
    project = *images::create_project_dir(root.path(), "p", "detect");
    app_state = std::make_shared<state::AppState>();
    app_state->project = project;
    states.manage(app_state);
    states.manage(share_state);
  }
  // A test that switched to English may end early on a fatal assertion, so the language is put
  // back here too.
  void TearDown() override { i18n::set_language("zh"); }

  // Port and clocks are filled in before the session is installed, since installing makes it
  // reachable by others. The clock lambdas read the fixture fields on each call, so a test moves
  // time just by assigning clock or wall.
  std::shared_ptr<share::ShareSession> start(share::ShareOptions options = share::default_share_options()) {
    auto s = std::make_shared<share::ShareSession>(app, project, options);
    s->port = options.port;
    s->now = [this] { return clock; };
    s->unix_now = [this] { return wall; };
    share::install_share_session(share_state, s);
    return s;
  }

  // Runs a desktop command; the reply, or the error text as {"error": …}.
  json call(const std::string& name, const json& args = json::object()) {
    const commands::Command* c = commands::command_table().find(name);
    // A fatal assertion needs a void function, so an unknown name is recorded here and null
    // returned. Null is also the reply of commands that return nothing, which leaves this check as
    // the one thing that tells the two apart.
    EXPECT_NE(c, nullptr) << name;
    if (!c) return nullptr;
    commands::Ctx ctx(states, app);
    json out;
    // The callback writes to a local by reference, so the command has to reply before run returns.
    // With no reply at all, out stays null.
    c->run(ctx, &args, [&](bool ok, json value) { out = ok ? std::move(value) : json{{"error", std::move(value)}}; });
    return out;
  }

  // A failed statement marks the test as failed but leaves just this helper; the calling test
  // carries on.
  void sql(const std::string& text) {
    auto r = project->db.exec_batch(text.c_str());
    ASSERT_TRUE(r) << r.error().cause;
  }
  // Throws on failure because a function that returns a value cannot use a fatal assertion; gtest
  // turns the exception into a test failure.
  template <class T>
  T value(const std::string& q) {
    auto r = project->db.query_value<T>(q);
    if (!r) throw std::runtime_error(q + ": " + r.error().cause);
    return *r;
  }
  // Ids run from 1 to n on each call, so add_images(3) makes 1, 2 and 3, and tests use ids such as
  // 9 or 99 for images that do not exist.
  void add_images(int n) {
    for (int i = 1; i <= n; ++i)
      sql("INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (" + std::to_string(i) +
          ", 'img" + std::to_string(i) + ".png', 1, 1, 'h', 'todo', 0)");
  }
  // Adds unlabelled boxes; their number is what a review later records as the objects count in its
  // activity row.
  void add_annotations(int64_t image, int n) {
    for (int i = 0; i < n; ++i)
      sql("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES (" +
          std::to_string(image) + ", NULL, 'bbox', '{}', 0, 0)");
  }
  team::Member member(const std::string& name, const std::string& role) {
    auto m = team::add_member(*project, name, role, "pass1234");
    if (!m) throw std::runtime_error(format_error(m.error()));
    return *m;
  }

  // Share events the window got since the last call, as "kind payload-without-kind".
  std::vector<std::string> take_share_events() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) {
      if (e.name != "share-event") continue;
      json p = e.payload;
      std::string kind = p["kind"].get<std::string>();
      // The kind moves to the front of the text, so it is taken out of this copy of the payload to
      // avoid showing it twice.
      p.erase("kind");
      out.push_back(kind + " " + dump_json(p));
    }
    // Events with other names were skipped above but are dropped here as well, so a later
    // take_events will not see a share-status that was pending.
    events.clear();
    return out;
  }
  // Returns events of every name in the order they arrived and leaves the list empty, in one step
  // under the lock.
  std::vector<Event> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

  // Declaration order matters, since members are destroyed in reverse. The temporary folder
  // outlives the project opened in it, and the mutex and event list outlive the app whose callback
  // uses them.
  TempDir root;
  std::mutex mu;
  std::vector<Event> events;
  lib::HeadlessApp app{[this](std::string_view name, const json& payload) {
    // Some tests emit from a second thread while the main thread drains the list, so both sides
    // take this mutex.
    std::lock_guard lock(mu);
    events.push_back({std::string(name), payload});
  }};
  std::shared_ptr<state::Project> project;
  std::shared_ptr<state::AppState> app_state;
  std::shared_ptr<share::Share> share_state = std::make_shared<share::Share>();
  state::StateRegistry states;
  // Starts well above zero, so tests can subtract an age from it, and stands still until a test
  // adds to it.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 1000h;
  int64_t wall = 1'700'000'000;
};

// Gives the raw stored text before any parsing, so tests can check key order and the protected
// secret. A missing row reads as "(none)".
std::string stored_share(state::Project& p) { return lib::get_setting(p, "share")->value_or("(none)"); }

}  // namespace

// ---- options ----

TEST_F(ShareState, OptionsReaderTakesAllOrNothing) {
  share::ShareOptions port9000 = share::default_share_options();
  port9000.port = 9000;
  share::ShareOptions named = share::default_share_options();
  named.hostName = "小王";
  named.allowAi = false;
  const auto defaults = share::default_share_options();
  // One bad known field rejects the whole text: a port given as a string also loses the valid
  // hostName beside it. Outer whitespace and unknown keys are accepted, while a repeated key is
  // refused even with equal values. The port must be written as an integer, so 9000.0 and 9e3 fail
  // although they are whole numbers. 18446744073709551617 is 2^64 + 1, which would pass as port 1
  // if it wrapped round.
  struct Case {
    std::optional<std::string> stored;
    share::ShareOptions expect;
  } cases[] = {
      {std::nullopt, defaults},
      {R"({"port":9000})", port9000},
      {"  \n{\"port\":9000}\t\r\n", port9000},
      {R"({"hostName":"小王","allowAi":false,"other":[1,{"x":null}]})", named},
      {R"({"port":"9000","hostName":"小王"})", defaults},
      {R"({"port":70000,"hostName":"小王"})", defaults},
      {R"({"port":65536})", defaults},
      {R"({"port":-1})", defaults},
      {R"({"port":9000.5})", defaults},
      {R"({"port":9000.0})", defaults},
      {R"({"port":9e3})", defaults},
      {R"({"port":18446744073709551617})", defaults},
      {R"({"hostName":null,"port":9000})", defaults},
      {R"({"allowAi":1})", defaults},
      {R"({"port":9000,"port":9000})", defaults},
      {R"({"port":9000} x)", defaults},
      {R"([{"port":9000}])", defaults},
      {"", defaults},
      {"not json", defaults},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(lib::set_setting(*project, "share", c.stored.value_or("")));
    // Removes the row again for the first case, so a missing setting and an empty one are tested
    // separately.
    if (!c.stored) project->db.execute("DELETE FROM settings WHERE key = 'share'").value();
    EXPECT_EQ(share_options_json(share::load_share_options(*project)), share_options_json(c.expect))
        << c.stored.value_or("(absent)");
  }
  // The highest port that is accepted; 65536 in the table above is the first one refused.
  share::ShareOptions p65535 = defaults;
  p65535.port = 65535;
  ASSERT_TRUE(lib::set_setting(*project, "share", R"({"port":65535})"));
  EXPECT_EQ(share::load_share_options(*project), p65535);
}

TEST_F(ShareState, SavedTextHasTheTenKeysInOrderAndDropsUnknownOnes) {
  // Starts from a text with one known and one unknown key. After load and save the known key
  // survives, the absent ones are written with their defaults and "extra" is gone.
  ASSERT_TRUE(lib::set_setting(*project, "share", R"({"hostName":"小王","extra":true})"));
  auto o = share::load_share_options(*project);
  o.port = 80;
  // The mode is not checked against a list: an unfamiliar value is stored and comes back unchanged
  // in the reload below.
  o.mode = "Other";
  ASSERT_TRUE(share::save_share_options(*project, o));
  EXPECT_EQ(stored_share(*project),
            std::string(R"({"mode":"Other","port":80,"relayUrl":"","relaySecret":"","vistaryRelayUrl":")") +
                share::default_vistary_relay_url() +
                R"(","hostName":"小王","allowAi":true,"watermark":false,"membersEditLabels":true,"shareId":""})");
  EXPECT_EQ(share::load_share_options(*project), o);
  EXPECT_TRUE(share::default_vistary_relay_url().starts_with("https://"));
  EXPECT_TRUE(share::default_vistary_relay_url().ends_with("/tagloom-relay/"));
}

TEST_F(ShareState, RelaySecretIsStoredProtected) {
  auto o = share::default_share_options();
  o.mode = "relay";
  o.relayUrl = "wss://relay.example/";
  o.relaySecret = "s3cret-密码";
  o.hostName = "主持";
  // The key folder does not exist yet; this first save creates it along with the key file that is
  // examined below.
  ASSERT_TRUE(share::save_share_options(*project, o));
  std::string text = stored_share(*project);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // Just the secret is protected. The surrounding text stays ordinary JSON, and the prefix marks
  // the value as one that has to be decrypted on load.
  auto stored = parse_json_strict(text).value();
  EXPECT_TRUE(stored["relaySecret"].get<std::string>().starts_with("enc1:"));
  EXPECT_EQ(share::load_share_options(*project), o);

  struct stat st;
  ASSERT_EQ(::stat((root / "roaming" / "share-secret.key").c_str(), &st), 0);
  // The mask keeps the permission bits, including setuid and sticky, and drops the file type. The
  // key is readable and writable by its owner alone, and the folder below is closed to everyone
  // else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((root / "roaming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Two saves of one secret differ: a fresh nonce each time.
  ASSERT_TRUE(share::save_share_options(*project, o));
  EXPECT_NE(stored_share(*project), text);

  auto without_secret = o;
  without_secret.relaySecret = "";
  // Another user's key file, then none at all: the secret reads empty, the rest stays.
  share::set_share_key_dir(root / "other");
  EXPECT_EQ(share::load_share_options(*project), without_secret);
  share::set_share_key_dir(root / "roaming");
  // With the first key folder back, the secret reads again, so the failed load did not alter what
  // was stored.
  EXPECT_EQ(share::load_share_options(*project).relaySecret, o.relaySecret);
  fs::remove(root / "roaming" / "share-secret.key");
  EXPECT_EQ(share::load_share_options(*project), without_secret);

  // A value without the prefix is returned as it stands, so settings holding a plain secret still
  // load. After the prefix, an empty, undecodable or meaningless rest gives an empty secret
  // instead of an error.
  struct Case {
    std::string stored;
    std::string reads;
  } cases[] = {
      {"legacy plain", "legacy plain"},
      {"", ""},
      {"enc1:", ""},
      {"enc1:!!!", ""},
      {"enc1:" + std::string(40, 'A'), ""},
  };
  for (auto& c : cases) {
    json j = parse_json_strict(text).value();
    // Replaces one field in an otherwise valid text, so the hostName check shows that a bad secret
    // does not reject the other options, unlike a bad port.
    j["relaySecret"] = c.stored;
    ASSERT_TRUE(lib::set_setting(*project, "share", dump_json(j)));
    auto read = share::load_share_options(*project);
    EXPECT_EQ(read.relaySecret, c.reads) << c.stored;
    EXPECT_EQ(read.hostName, "主持") << c.stored;
  }
  // An empty secret is stored empty and makes no key file.
  share::set_share_key_dir(root / "fresh");
  ASSERT_TRUE(share::save_share_options(*project, without_secret));
  EXPECT_EQ(parse_json_strict(stored_share(*project)).value()["relaySecret"], "");
  EXPECT_FALSE(fs::exists(root / "fresh"));
}

TEST_F(ShareState, KeyFileIsNeverFollowedThroughALink) {
  fs::create_directories(root / "roaming");
  // The link's target does not exist, so opening the key path for creation in the ordinary way
  // would make "elsewhere". Protecting must fail and leave nothing there.
  fs::create_symlink(root / "elsewhere", root / "roaming" / "share-secret.key");
  EXPECT_FALSE(share::protect_relay_secret("x"));
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

TEST_F(ShareState, SavingOptionsReachesALiveShareOnlyInFourFields) {
  auto started = share::default_share_options();
  started.shareId = "abc";
  auto s = start(started);
  take_events();
  // Every field here differs from the running session, so a value that wrongly reaches the live
  // options shows up in the comparison below.
  json args = {{"options",
                {{"mode", "relay"},
                 {"port", 9999},
                 {"relayUrl", "wss://r/"},
                 {"hostName", "新名"},
                 {"allowAi", false},
                 {"watermark", true},
                 {"membersEditLabels", false},
                 {"shareId", "zzz"}}}};
  EXPECT_EQ(call("share_save_options", args), nullptr);
  auto stored = share::load_share_options(*project);
  EXPECT_EQ(stored.mode, "relay");
  EXPECT_EQ(stored.port, 9999);
  share::ShareOptions live;
  {
    std::lock_guard lock(s->options_mu);
    live = s->options;
  }
  // Mode, port, relay address and share id keep their start values. The four fields set here are
  // the ones that may change while a share is running.
  auto expect = started;
  expect.hostName = "新名";
  expect.allowAi = false;
  expect.watermark = true;
  expect.membersEditLabels = false;
  EXPECT_EQ(live, expect);
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "share-event");
  // The host name changes in the live session too but is not part of this event. The status event
  // that follows carries the live options, which is why it still says "lan".
  EXPECT_EQ(dump_json(ev[0].payload), R"({"allowAi":false,"kind":"options","membersEditLabels":false,"watermark":true})");
  EXPECT_EQ(ev[1].name, "share-status");
  EXPECT_EQ(ev[1].payload["options"]["mode"], "lan");
  EXPECT_EQ(ev[1].payload["lanUrls"], json::array({"http://127.0.0.1:8765/"}));

  // Not the shared project: stored, nothing sent.
  share::stop_share(*share_state, app);
  take_events();
  // Fields left out take their defaults and do not keep the stored values: this empty object wipes
  // the relay settings saved above.
  EXPECT_EQ(call("share_save_options", json{{"options", json::object()}}), nullptr);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(share::load_share_options(*project), share::default_share_options());

  EXPECT_EQ(call("share_save_options", json{{"options", 5}})["error"].get<std::string>().find("struct ShareOptions") !=
                std::string::npos,
            true);
  // The command answers an impossible port with an error, while the reader of stored text quietly
  // falls back to defaults for the same number.
  json too_big = call("share_save_options", json{{"options", {{"port", 70000}}}});
  EXPECT_TRUE(too_big.contains("error")) << dump_json(too_big);
}

// ---- status and stop ----

TEST_F(ShareState, StatusShowsTheStartPortAndOnlineBySince) {
  auto s = start();
  {
    std::lock_guard lock(s->presence_mu);
    // The last three values are the member id, the number of open sockets and the time of arrival.
    // The socket count does not appear in the online list checked below.
    s->presence[7] = share::PresenceEntry{std::nullopt, "乙", "annotator", 7, 1, 200};
    s->presence[3] = share::PresenceEntry{42, "甲", "reviewer", 3, 2, 100};
  }
  // The new port is stored for a later start. The running session keeps 8765 in both its address
  // and its options.
  ASSERT_EQ(call("share_save_options", json{{"options", {{"port", 9100}}}}), nullptr);
  json st = call("share_status");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["lanUrls"], json::array({"http://127.0.0.1:8765/"}));
  EXPECT_EQ(st["options"]["port"], 8765);
  EXPECT_EQ(dump_json(st["relay"]), R"({"state":"off","url":"","error":""})");
  EXPECT_EQ(dump_json(st["online"]),
            R"([{"memberId":3,"name":"甲","role":"reviewer","imageId":42,"since":100},)"
            R"({"memberId":7,"name":"乙","role":"annotator","imageId":null,"since":200}])");
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  // The reply keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "options", "lanUrls", "relay", "online", "signInHeld"}));

  // A probe that cannot be made falls back to the loopback address.
  share::set_lan_probe_target("not an address");
  EXPECT_EQ(share::lan_addresses(1024), std::vector<std::string>{"http://127.0.0.1:1024/"});
  share::set_lan_probe_target("127.0.0.1");
}

TEST_F(ShareState, StopClearsEverythingAndSilencesLateStatus) {
  auto s = start();
  {
    std::lock_guard lock(s->tokens_mu);
    s->tokens["h"] = 3;
  }
  // Locking as the host also creates the host's presence entry, so tokens, locks, presence and
  // relay state all hold something before the stop.
  share::acquire_image_lock(*s, share::session_host_member(*s), 5);
  {
    std::lock_guard lock(s->relay_mu);
    s->relay = share::RelayStatus{"online", "https://x/", ""};
  }
  bool fired = false;
  // This hook and the one below capture locals by reference, so they must not be called after the
  // test returns.
  s->shutdown = [&] { fired = true; };
  int woken = 0;
  s->wake.add([&] { ++woken; });
  take_events();

  share::stop_share(*share_state, app);
  EXPECT_TRUE(s->stop_flag.load());
  EXPECT_TRUE(fired);
  // Asks for at least one wake-up and leaves the exact number open.
  EXPECT_GT(woken, 0);
  EXPECT_TRUE(s->tokens.empty());
  EXPECT_TRUE(s->locks.empty());
  EXPECT_TRUE(s->presence.empty());
  EXPECT_EQ(s->relay.state, "off");
  EXPECT_EQ(s->relay.url, "");
  auto ev = take_events();
  // The stop sends a single final status. Neither the held lock nor the presence entry gets an
  // event of its own, so receivers must drop both on seeing running false.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "share-status");
  EXPECT_EQ(dump_json(ev[0].payload), R"({"running":false})");

  // Once stopped, a late status from the old session, a second stop and the stop command all
  // succeed without sending anything.
  share::emit_share_status(*s);
  share::stop_share(*share_state, app);
  EXPECT_EQ(call("share_stop"), nullptr);
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(share::find_share_session(*share_state, *project), nullptr);

  json st = call("share_status");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["lanUrls"], json::array());
  EXPECT_EQ(st["online"], json::array());
  // With no session running, status shows the stored options, which are the defaults here because
  // nothing was saved.
  EXPECT_EQ(st["options"], share_options_json(share::default_share_options()));

  // Even with nobody ever watching, the flag is set.
  auto quiet = start();
  share::stop_share(*share_state, app);
  EXPECT_TRUE(quiet->stop_flag.load());
}

TEST_F(ShareState, NoRunningStatusFollowsTheStop) {
  auto s = start();
  std::atomic<bool> go{true};
  // Emits in a loop and then once more after go is cleared. As go is cleared after stop_share has
  // returned, at least one emit is certain to come after the stop.
  std::thread late([&] {
    while (go.load()) share::emit_share_status(*s);
    share::emit_share_status(*s);
  });
  while (take_events().empty()) std::this_thread::yield();
  // The wait above ends when the first event arrives, so the other thread is already emitting when
  // the stop begins.
  share::stop_share(*share_state, app);
  go = false;
  late.join();
  auto ev = take_events();
  ASSERT_FALSE(ev.empty());
  // Running statuses sent before the stop may still be in the list, so the check is on the last
  // event, not on the number of events.
  EXPECT_EQ(dump_json(ev.back().payload), R"({"running":false})");
  EXPECT_EQ(ev.back().name, "share-status");
}

TEST_F(ShareState, RacingMembersGetOneLock) {
  auto s = start();
  constexpr int kMembers = 8;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::optional<std::string>> results(kMembers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMembers; ++i)
    threads.emplace_back([&, i] {
      team::Member m{.id = 100 + i, .name = "m" + std::to_string(i), .role = "annotator"};
      results[i] = share::acquire_image_lock(*s, m, 1);
    });
  for (auto& t : threads) t.join();
  int winners = 0;
  // An empty result means the lock was taken; a refused caller gets the holder's name. With eight
  // callers, one result is empty and seven carry the same name.
  for (auto& r : results) winners += r ? 0 : 1;
  EXPECT_EQ(winners, 1);
  std::string holder = s->locks.at(1).holder;
  for (auto& r : results) {
    if (r) {
      EXPECT_EQ(*r, holder);
    }
  }
}

TEST_F(ShareState, InstallingASecondSessionEndsTheFirst) {
  auto first = start();
  auto second = start();
  EXPECT_TRUE(first->stop_flag.load());
  EXPECT_FALSE(second->stop_flag.load());
  take_events();
  // The replaced session can no longer reach the window, so a status from it cannot overwrite that
  // of the new one.
  share::emit_share_status(*first);
  EXPECT_TRUE(take_events().empty());
  share::emit_share_status(*second);
  EXPECT_EQ(take_events().size(), 1u);
}

// ---- events and presence ----

TEST_F(ShareState, EventTextsHaveSortedKeysAndTheRingKeepsTheNewest) {
  auto s = start();
  // Taken before the broadcast, so the read below starts at exactly that event. Each read also
  // moves the cursor past what it returned.
  uint64_t cursor = s->events.end();
  // The payload already has a kind, "x", to show that the event's own kind replaces it.
  share::broadcast_share_event(*s, "lock", sorted_json{{"imageId", 17}, {"holder", nullptr}, {"kind", "x"}});
  auto batch = s->events.read(cursor);
  ASSERT_EQ(batch.texts.size(), 1u);
  EXPECT_EQ(*batch.texts[0], R"({"name":"share-event","payload":{"holder":null,"imageId":17,"kind":"lock"}})");
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  // The window gets the event name separately, so its payload lacks the outer name and payload
  // wrapper that the ring's text has.
  EXPECT_EQ(dump_json(ev[0].payload), R"({"holder":null,"imageId":17,"kind":"lock"})");

  // Invalid UTF-8 in a name is replaced, not thrown.
  share::broadcast_share_event(*s, "labels", sorted_json{{"by", std::string("a\xff")}, {"what", "x"}});
  batch = s->events.read(cursor);
  ASSERT_EQ(batch.texts.size(), 1u);

  uint64_t lagging = s->events.end();
  for (int i = 0; i < 300; ++i) share::broadcast_share_event(*s, "assign", sorted_json{{"n", i}});
  batch = s->events.read(lagging);
  // The ring holds 256 texts. After 300 broadcasts the oldest 300 - 256 = 44 are gone, so the
  // reader is told of 44 missed and gets n = 44 up to 299.
  EXPECT_EQ(batch.missed, 44u);
  ASSERT_EQ(batch.texts.size(), 256u);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(*batch.texts[i], R"({"name":"share-event","payload":{"kind":"assign","n":)" + std::to_string(44 + i) + "}}");
  EXPECT_EQ(s->events.read(lagging).texts.size(), 0u);

  take_events();
  share::broadcast_presence(*s);
  // An empty online list is still broadcast, which is how receivers learn that the last member has
  // left.
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(presence {"online":[]})"}));
}

TEST_F(ShareState, SocketsCountPerMemberAndSnapshotComesAfterTheBroadcast) {
  auto s = start();
  auto m = member("阿明", "annotator");
  uint64_t cursor = s->events.end();
  wall = 500;
  std::string snapshot = share::open_member_presence(*s, m);
  wall = 600;
  share::open_member_presence(*s, m);
  EXPECT_EQ(s->presence.at(m.id).sockets, 2);
  // The second socket opened at 600 but the arrival time stays at 500: it belongs to the member's
  // stay, not to a socket.
  EXPECT_EQ(s->presence.at(m.id).since, 500);
  // The snapshot already lists the member it was made for, so a new socket has the complete list
  // without waiting for an event.
  EXPECT_EQ(snapshot, R"({"name":"share-event","payload":{"kind":"presence","online":[{"imageId":null,"memberId":)" +
                          std::to_string(m.id) + R"(,"name":"阿明","role":"annotator","since":500}]}})");
  // Only the arrival changed the list; the second socket sends nothing.
  EXPECT_EQ(s->events.read(cursor).texts.size(), 1u);

  share::acquire_image_lock(*s, m, 4);
  take_share_events();
  share::close_member_presence(*s, m.id);
  EXPECT_EQ(s->presence.at(m.id).sockets, 1);
  EXPECT_EQ(take_share_events().size(), 0u);
  share::close_member_presence(*s, m.id);
  EXPECT_FALSE(s->presence.contains(m.id));
  // Closing the last socket also frees the member's locks. The lock event goes out first, then the
  // shorter online list.
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(lock {"holder":null,"imageId":4})", R"(presence {"online":[]})"}));
  // Closing again for a member who is no longer present changes nothing and sends nothing.
  share::close_member_presence(*s, m.id);
  EXPECT_EQ(take_share_events().size(), 0u);
}

TEST_F(ShareState, KickEndsSignInsLocksAndPresenceWithoutLockEvents) {
  auto s = start();
  auto a = member("阿明", "annotator");
  auto b = member("小红", "reviewer");
  {
    std::lock_guard lock(s->tokens_mu);
    // Two sign-ins belong to the first member, so the kick must search by member id and remove
    // more than one.
    s->tokens = {{"t1", a.id}, {"t2", b.id}, {"t3", a.id}};
  }
  // Two open sockets show that a kick removes the presence entry at once and does not count down
  // as closing a socket does.
  share::open_member_presence(*s, a);
  share::open_member_presence(*s, a);
  share::acquire_image_lock(*s, a, 1);
  share::acquire_image_lock(*s, b, 2);
  take_share_events();
  uint64_t gen = s->kick_generation(a.id);

  share::kick_member(*s, a.id);
  EXPECT_EQ(s->tokens, (std::map<std::string, int64_t>{{"t2", b.id}}));
  EXPECT_FALSE(s->locks.contains(1));
  EXPECT_TRUE(s->locks.contains(2));
  EXPECT_FALSE(s->presence.contains(a.id));
  // The generation rises by one for the kicked member alone, so a holder of the earlier number can
  // tell that a kick has happened since.
  EXPECT_EQ(s->kick_generation(a.id), gen + 1);
  EXPECT_EQ(s->kick_generation(b.id), 0u);
  auto ev = take_share_events();
  // Image 1 was freed without a lock event. Whoever follows the events must clear the member's
  // locks on the kick event, which comes before the presence list.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "kick {\"memberId\":" + std::to_string(a.id) + "}");
  EXPECT_TRUE(ev[1].starts_with("presence ")) << ev[1];
}

// ---- image locks ----

TEST_F(ShareState, LocksExpireAfterNinetySecondsOnTheMonotonicClock) {
  auto s = start();
  auto a = member("阿明", "annotator");
  auto b = member("小红", "annotator");
  // A lock counts as held at 89.9 s and as expired at exactly 90 s. A negative age, meaning a
  // stamp 5 s ahead of the clock, still counts as held.
  struct Case {
    std::chrono::milliseconds age;
    bool refused;
  } cases[] = {{0ms, true}, {89'900ms, true}, {90'000ms, false}, {-5'000ms, true}};
  for (auto& c : cases) {
    {
      std::lock_guard lock(s->locks_mu);
      s->locks[9] = share::ImageLock{"阿明", clock - c.age, a.id};
    }
    take_share_events();
    auto holder = share::acquire_image_lock(*s, b, 9);
    EXPECT_EQ(holder.has_value(), c.refused) << c.age.count();
    // The check succeeds when the member may write. After a refusal the first member still holds
    // the lock and it fails; after an expiry the second member has just taken over and it passes.
    EXPECT_EQ(share::check_image_lock(*s, b.id, 9).has_value(), !c.refused) << c.age.count();
    auto ev = take_share_events();
    if (c.refused) {
      EXPECT_EQ(*holder, "阿明");
      EXPECT_TRUE(ev.empty()) << c.age.count();
    } else {
      EXPECT_EQ(ev, (std::vector<std::string>{"lock {\"holder\":\"小红\",\"imageId\":9,\"memberId\":" +
                                              std::to_string(b.id) + "}"}));
      EXPECT_EQ(s->locks.at(9).memberId, b.id);
    }
    std::lock_guard lock(s->locks_mu);
    s->locks.clear();
  }
  {
    std::lock_guard lock(s->locks_mu);
    s->locks[9] = share::ImageLock{"阿明", clock, a.id};
  }
  // Member id 0 is the host, who is refused like any other member while someone else holds the
  // image.
  auto refused = share::check_image_lock(*s, 0, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, "「阿明」正在标这张图，等他标完再改");
  EXPECT_TRUE(share::check_image_lock(*s, a.id, 9));

  // Renewal keeps a lock alive past the first 90 s.
  clock += 80s;
  share::touch_member_locks(*s, a.id);
  // Now 160 s after the lock was taken but 80 s after its renewal, so it still holds. Ten seconds
  // later the renewal is 90 s old and the lock has expired.
  clock += 80s;
  EXPECT_FALSE(share::check_image_lock(*s, b.id, 9));
  clock += 10s;
  EXPECT_TRUE(share::check_image_lock(*s, b.id, 9));
}

TEST_F(ShareState, MovingToAnotherImageFreesTheFirstEvenWhenRefused) {
  auto s = start();
  auto a = member("阿明", "annotator");
  auto b = member("小红", "annotator");
  std::string aid = std::to_string(a.id);
  share::open_member_presence(*s, a);
  share::open_member_presence(*s, b);
  // An empty result means success, so EXPECT_FALSE on an acquire reads as "the lock was granted".
  EXPECT_FALSE(share::acquire_image_lock(*s, a, 1));
  take_share_events();

  EXPECT_FALSE(share::acquire_image_lock(*s, a, 2));
  auto ev = take_share_events();
  // Freeing the old image is announced before the new lock, and the presence list with the new
  // image comes last, so no receiver sees one member holding two images.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], R"(lock {"holder":null,"imageId":1})");
  EXPECT_EQ(ev[1], R"(lock {"holder":"阿明","imageId":2,"memberId":)" + aid + "}");
  EXPECT_TRUE(ev[2].starts_with("presence ")) << ev[2];

  // Renewing one's own lock announces it again; the open image did not change.
  EXPECT_FALSE(share::acquire_image_lock(*s, a, 2));
  EXPECT_EQ(take_share_events(),
            (std::vector<std::string>{R"(lock {"holder":"阿明","imageId":2,"memberId":)" + aid + "}"}));

  EXPECT_FALSE(share::acquire_image_lock(*s, b, 3));
  take_share_events();
  // The first image is given up even though the second is refused. The member ends with no lock,
  // yet presence shows image 2 because that is the one now open.
  EXPECT_EQ(share::acquire_image_lock(*s, b, 2), "阿明");
  ev = take_share_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"(lock {"holder":null,"imageId":3})");
  EXPECT_TRUE(ev[1].starts_with("presence ")) << ev[1];
  EXPECT_FALSE(s->locks.contains(3));
  EXPECT_EQ(s->presence.at(b.id).imageId, 2);

  share::release_member_locks(*s, a.id);
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(lock {"holder":null,"imageId":2})"}));
  // Giving up locks does not mean closing the image, so presence still shows it.
  EXPECT_EQ(s->presence.at(a.id).imageId, 2);
  share::release_member_locks(*s, a.id);
  EXPECT_TRUE(take_share_events().empty());

  // Viewing records the image once and renews.
  share::set_presence_image(*s, b.id, 2);
  EXPECT_TRUE(take_share_events().empty());
  // Clearing the open image is a change and sends one presence event, whereas setting the same
  // image again above sent none.
  share::set_presence_image(*s, b.id, std::nullopt);
  EXPECT_EQ(take_share_events().size(), 1u);
  share::set_presence_image(*s, 12345, 2);  // not online: nothing
  EXPECT_TRUE(take_share_events().empty());
  EXPECT_FALSE(s->presence.contains(12345));
}

TEST_F(ShareState, HostEntryAppearsOnItsFirstLockWithoutAPresenceEvent) {
  add_images(3);
  auto s = start();
  {
    std::lock_guard lock(s->options_mu);
    s->options.hostName = "老板";
  }
  wall = 777;
  json r = call("share_lock", {{"imageId", 1}});
  EXPECT_EQ(dump_json(r["holder"]), "null");
  // The host's lock is announced under member id 0. The presence entry checked below was created
  // without an event of its own.
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(lock {"holder":"老板","imageId":1,"memberId":0})"}));
  auto host = s->presence.at(0);
  EXPECT_EQ(host.name, "老板");
  EXPECT_EQ(host.role, "admin");
  EXPECT_EQ(host.imageId, 1);
  EXPECT_EQ(host.since, 777);

  call("share_lock", {{"imageId", 2}});
  // Moving on frees the first image as it does for members, but the host's new open image is again
  // not announced as presence.
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(lock {"holder":null,"imageId":1})",
                                                           R"(lock {"holder":"老板","imageId":2,"memberId":0})"}));
  EXPECT_EQ(s->presence.at(0).imageId, 2);

  // A lock taken before the image turns out not to exist stays.
  EXPECT_EQ(call("share_lock", {{"imageId", 99}})["error"], "图片不存在");
  EXPECT_TRUE(s->locks.contains(99));
  take_share_events();

  EXPECT_EQ(call("share_unlock"), nullptr);
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{R"(lock {"holder":null,"imageId":99})"}));
  EXPECT_TRUE(s->locks.empty());
  EXPECT_EQ(s->presence.at(0).imageId, 99);
  EXPECT_EQ(call("share_unlock"), nullptr);
  EXPECT_TRUE(take_share_events().empty());
}

TEST_F(ShareState, AssignmentInformationNamesMembersAndTheHost) {
  add_images(3);
  auto a = member("阿明", "annotator");
  auto gone = member("走了", "annotator");
  // Sets up three kinds of id: an existing member, 0 for the host, and a member who is deleted
  // below.
  sql("UPDATE images SET assignee = " + std::to_string(a.id) + ", labeled_by = 0, reviewed_by = " +
      std::to_string(gone.id) + ", reject_reason = '框歪了' WHERE id = 1");
  team::NoSession nobody;
  ASSERT_TRUE(team::delete_member(*project, gone.id, nobody));
  auto info = share::read_image_assignment(*project, 1, "主持").value();
  // The host's id is shown under the name passed in, and the deleted reviewer reads as null.
  EXPECT_EQ(dump_json(share::encode_assignment_json(info)),
            R"({"assignee":"阿明","labeledBy":"主持","reviewedBy":null,"rejectReason":"框歪了"})");
  // Unset people read as null, but an unset reject reason reads as an empty string.
  EXPECT_EQ(dump_json(share::encode_assignment_json(share::read_image_assignment(*project, 2, "主持").value())),
            R"({"assignee":null,"labeledBy":null,"reviewedBy":null,"rejectReason":""})");
  auto missing = share::read_image_assignment(*project, 9, "主持");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, "图片不存在");
}

// ---- review ----

TEST_F(ShareState, ReviewWritesTheVerdictAndItsActivityRow) {
  add_images(2);
  auto labeller = member("阿明", "annotator");
  auto reviewer = member("小红", "reviewer");
  // An old reject reason is planted so that the first case can show that a pass clears it.
  sql("UPDATE images SET labeled_by = " + std::to_string(labeller.id) + ", reject_reason = 'old' WHERE id = 1");
  add_annotations(1, 3);
  struct Case {
    bool pass;
    std::string reason;
    std::string lang;
    std::string status;
    std::string stored_reason;
  } cases[] = {
      {true, "ignored", "zh", "reviewed", ""},
      {false, "  框歪了 \u3000", "zh", "todo", "框歪了"},
      {false, "   ", "zh", "todo", "需要修改"},
      {false, "", "en", "todo", "Needs changes"},
      {true, "", "zh", "reviewed", ""},
  };
  for (auto& c : cases) {
    i18n::set_language(c.lang);
    // Leaves the next review's row as the only one, so the query below has a single row to read.
    sql("DELETE FROM activity");
    auto r = share::apply_review(*project, reviewer.id, 1, c.pass, c.reason);
    ASSERT_TRUE(r) << format_error(r.error());
    EXPECT_EQ(*r, c.status);
    // Joining with || gives NULL as soon as one column is NULL, so this also checks that all four
    // are set. The labeller stays the same through both verdicts.
    EXPECT_EQ(value<std::string>("SELECT status || '|' || reviewed_by || '|' || reject_reason || '|' || labeled_by "
                                 "FROM images WHERE id = 1"),
              c.status + "|" + std::to_string(reviewer.id) + "|" + c.stored_reason + "|" + std::to_string(labeller.id));
    // The activity row names the reviewer as actor and the labeller as target, counts the image's
    // three annotations and keeps the reason as stored, not as typed.
    EXPECT_EQ(value<std::string>("SELECT member_id || '|' || image_id || '|' || action || '|' || target || '|' || "
                                 "objects || '|' || detail FROM activity"),
              std::to_string(reviewer.id) + "|1|" + (c.pass ? "pass" : "reject") + "|" +
                  std::to_string(labeller.id) + "|3|" + c.stored_reason);
  }
  i18n::set_language("zh");
  // Never labelled: no target.
  ASSERT_TRUE(share::apply_review(*project, 0, 2, true, ""));
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM activity WHERE image_id = 2 AND target IS NULL AND objects = 0"), 1);
  auto missing = share::apply_review(*project, 0, 9, true, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().cause, "图片不存在");
  // A review of an unknown image fails without leaving an activity row behind.
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM activity WHERE image_id = 9"), 0);
}

TEST_F(ShareState, ReviewAsMemberChecksTheRoleAndAnnounces) {
  add_images(1);
  auto s = start();
  auto annotator = member("阿明", "annotator");
  auto reviewer = member("小红", "reviewer");
  auto r = share::review_as_member(*s, annotator, 1, true, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause, "只有审核员能审核");
  // The role is refused before anything is written, so status, activity and events are all
  // untouched.
  EXPECT_EQ(value<std::string>("SELECT status FROM images WHERE id = 1"), "todo");
  EXPECT_EQ(value<int64_t>("SELECT COUNT(*) FROM activity"), 0);
  EXPECT_TRUE(take_share_events().empty());

  EXPECT_EQ(share::review_as_member(*s, reviewer, 1, false, "x").value(), "todo");
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{"status {\"action\":\"reject\",\"by\":\"小红\",\"imageId\":1,"
                                                           "\"memberId\":" + std::to_string(reviewer.id) +
                                                           ",\"status\":\"todo\"}"}));
  EXPECT_FALSE(share::review_as_member(*s, reviewer, 5, true, ""));
  EXPECT_TRUE(take_share_events().empty());

  // The desktop command acts as the host, so the event carries member id 0 and the host's display
  // name.
  json reply = call("share_review", {{"imageId", 1}, {"pass", true}, {"reason", ""}});
  EXPECT_EQ(reply, "reviewed");
  EXPECT_EQ(take_share_events(), (std::vector<std::string>{
                                     R"(status {"action":"pass","by":"管理员","imageId":1,"memberId":0,"status":"reviewed"})"}));
  // The reason must be present even for a pass, where its text is ignored.
  EXPECT_TRUE(call("share_review", {{"imageId", 1}, {"pass", true}}).contains("error"));
}

TEST_F(ShareState, StatusChangeRolesAndStatuses) {
  auto s = start();
  // Roles match exactly: "Reviewer" and "admin " with a trailing space have no right to review.
  // Their "reviewed" is lowered to "labeled" and recorded as a submit, not refused. For a reviewer
  // or admin the action is "pass"; statuses such as "skipped" serve as their own action.
  struct Case {
    std::string role;
    std::string status;
    std::string after;
    std::string action;
  } cases[] = {
      {"annotator", "labeled", "labeled", "submit"}, {"annotator", "reviewed", "labeled", "submit"},
      {"Reviewer", "reviewed", "labeled", "submit"}, {"", "reviewed", "labeled", "submit"},
      {"admin ", "reviewed", "labeled", "submit"},   {"reviewer", "reviewed", "reviewed", "pass"},
      {"admin", "reviewed", "reviewed", "pass"},     {"admin", "labeled", "labeled", "submit"},
      {"reviewer", "skipped", "skipped", "skipped"}, {"annotator", "todo", "todo", "todo"},
  };
  int64_t image = 0;
  for (auto& c : cases) {
    // Each case gets a new image, so its activity query finds one row and earlier statuses cannot
    // affect it.
    ++image;
    sql("INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (" + std::to_string(image) +
        ", 'i" + std::to_string(image) + "', 1, 1, 'h', 'todo', 0)");
    add_annotations(image, 1);
    team::Member m{.id = 40 + image, .name = "m", .role = c.role};
    take_share_events();
    ASSERT_TRUE(share::apply_status_change(*s, m, image, c.status)) << c.role << " " << c.status;
    std::string where = " WHERE id = " + std::to_string(image);
    EXPECT_EQ(value<std::string>("SELECT status FROM images" + where), c.after) << c.role << " " << c.status;
    EXPECT_EQ(value<std::string>("SELECT action FROM activity WHERE image_id = " + std::to_string(image)), c.action);
    auto ev = take_share_events();
    ASSERT_EQ(ev.size(), 1u);
    // The event carries the status that was stored, not the one asked for, so a lowered "reviewed"
    // is announced as "labeled".
    EXPECT_EQ(ev[0], "status {\"action\":\"" + c.action + "\",\"by\":\"m\",\"imageId\":" + std::to_string(image) +
                         ",\"memberId\":" + std::to_string(m.id) + ",\"status\":\"" + c.after + "\"}");
  }
  team::Member m{.id = 1, .name = "m", .role = "admin"};
  // An unknown status is an error even for an admin, and nothing is announced.
  EXPECT_FALSE(share::apply_status_change(*s, m, 1, "bogus"));
  EXPECT_TRUE(take_share_events().empty());
}

// ---- which project is shared ----

TEST(ShareFolders, ComparedElementByElement) {
  // Repeated or trailing slashes and "." elements do not count, and a backslash equals a slash.
  // Letter case matters except in the drive letter, so "C:" matches "c:" but "P" does not match
  // "p". A ".." is left as it is, so "/d/q/../p" differs from "/d/p".
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/d/p", "/d/p", true},        {"/d/p", "/d//p/", true},   {"/d/p", "/d/./p", true},
      {"/d/p", "/d/P", false},       {"/d/p", "/d/p/q", false},  {"/d/p", "d/p", false},
      {"/d/p", "/d/q/../p", false},  {"C:\\Data\\P", "c:/Data/P/", true},
      {"C:\\Data\\P", "C:\\Data\\p", false},
  };
  for (auto& c : cases) EXPECT_EQ(share::same_project_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(ShareState, FindsTheSessionOnlyForItsOwnFolder) {
  EXPECT_EQ(share::find_share_session(*share_state, *project), nullptr);
  auto s = start();
  state::Project same;
  // The same folder spelled differently, in a project object with nothing but its folder set,
  // shows that the lookup goes by folder and not by object identity.
  same.folder = fs::path(project->folder.string() + "//./");
  state::Project other;
  other.folder = project->folder.parent_path() / "q";
  EXPECT_EQ(share::find_share_session(*share_state, same), s);
  EXPECT_EQ(share::find_share_session(*share_state, other), nullptr);
  EXPECT_EQ(team::host_display_name(share_state.get(), *project), "管理员");
  // The stored default is shown in the interface's language.
  i18n::set_language("en");
  EXPECT_EQ(team::host_display_name(share_state.get(), *project), "Admin");
  i18n::set_language("zh");
}

}  // namespace share_test
