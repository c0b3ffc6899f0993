#pragma once
// A session bus of the test's own with a fake desktop notification service on it, so that a
// window's notifications can be read back and none reaches a real desktop.
#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness_client.hpp"

namespace tagloom::testkit {

inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A child whose first line on a pipe tells where it listens (Xvfb -displayfd, dbus-daemon
// --print-address). Ended with SIGTERM and reaped.
class Server {
 public:
  Server(std::vector<std::string> args, int fd_slot_arg) {
    int p[2];
    if (::pipe(p)) throw std::runtime_error("pipe");
    args[fd_slot_arg] += std::to_string(p[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{p[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      if (::read(p[0], &c, 1) != 1 || c == '\n') break;
      line_ += c;
    }
    ::close(p[0]);
    if (line_.empty()) throw std::runtime_error(args[0] + " did not say where it listens");
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

struct Shown {
  std::string app_name, summary, body, desktop_entry;
};

class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::Starting; });
    if (state_ == State::Failed) {
      lock.unlock();
      thread_.join();
      throw std::runtime_error("notification service: " + error_);
    }
  }
  ~FakeNotificationService() {
    g_main_context_invoke(ctx_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  // Waits until `n` notifications have arrived; returns all of them.
  std::vector<Shown> wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return shown_.size() >= n; });
    return shown_;
  }

 private:
  enum class State { Starting, Running, Failed };
  static constexpr const char* kXml = R"XML(
    <node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
    </interface></node>)XML";

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    std::string m = method;
    if (m == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces;
      gint32 timeout;
      GVariant *actions, *hints;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown s{app, summary, body, ""};
      const char* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktop_entry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      guint32 id;
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back(std::move(s));
        id = static_cast<guint32>(self->shown_.size());
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tagloom-tests", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void run(const std::string& address) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    guint reg = 0;
    if (node) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      reg = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                              this, nullptr, &err);
    }
    GVariant* owned = nullptr;
    if (reg)
      owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "RequestName",
                                          g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    {
      std::lock_guard lock(mu_);
      if (owned) {
        state_ = State::Running;
      } else {
        state_ = State::Failed;
        error_ = err ? err->message : "?";
      }
    }
    cv_.notify_all();
    if (owned) {
      g_variant_unref(owned);
      g_main_loop_run(loop_);
    }
    g_clear_error(&err);
    if (reg) g_dbus_connection_unregister_object(conn, reg);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::string error_;
  std::vector<Shown> shown_;
};

// A session bus with no services to start: nothing outlives the test.
inline std::string write_bus_config(const std::filesystem::path& dir) {
  auto path = dir / "bus.conf";
  std::ofstream(path) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  return path.string();
}

// The bus and the service together; `address` goes into DBUS_SESSION_BUS_ADDRESS.
struct NotificationBus {
  TempDir dir;
  Server bus{std::vector<std::string>{kDbusDaemon, "--config-file=" + write_bus_config(dir.path()), "--nofork",
                                      "--print-address="},
             3};
  FakeNotificationService service{bus.line()};
  const std::string& address() const { return bus.line(); }
};

}  // namespace tagloom::testkit
