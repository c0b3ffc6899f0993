#include "shell/notifications.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/app_handle.hpp"

namespace tagloom::shell {

namespace {

class SilentNotifier : public Notifier {
 public:
  explicit SilentNotifier(std::string why) : why_(std::move(why)) {}
  bool available() const override { return false; }
  void show(const std::string&, const std::string&) override {
    if (said_) return;
    said_ = true;
    std::fprintf(stderr, "tagloom: desktop notifications are off: %s\n", why_.c_str());
  }

 private:
  std::string why_;
  bool said_ = false;
};

class GioNotifier : public Notifier {
 public:
  explicit GioNotifier(GApplication* app) : app_(app) {}
  ~GioNotifier() override { g_object_unref(app_); }
  bool available() const override { return true; }
  void show(const std::string& title, const std::string& body) override {
    GNotification* n = g_notification_new(title.c_str());
    if (!body.empty()) g_notification_set_body(n, body.c_str());
    // No id: every notification stays its own instead of replacing the previous one.
    g_application_send_notification(app_, nullptr, n);
    g_object_unref(n);
  }

 private:
  GApplication* app_;
};

// Only an existing bus counts: GLib would otherwise start a bus of its own through X11 autolaunch.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::unique_ptr<Notifier> make_desktop_notifier() {
  if (!session_bus_configured()) return std::make_unique<SilentNotifier>("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::make_unique<SilentNotifier>(why);
  }
  g_object_unref(bus);
  g_set_application_name("Tagloom");
  // Several windows of the program may run at once; none owns the name.
  GApplication* app = g_application_new(lib::kAppIdentifier, G_APPLICATION_NON_UNIQUE);
  if (!g_application_register(app, nullptr, &error)) {
    std::string why = error ? error->message : "cannot register with the session bus";
    g_clear_error(&error);
    g_object_unref(app);
    return std::make_unique<SilentNotifier>(why);
  }
  return std::make_unique<GioNotifier>(app);
}

}  // namespace tagloom::shell
