#pragma once
// Desktop notifications of the window. Main thread only.
#include <memory>
#include <string>

namespace tagloom::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether notifications reach the desktop at all; the page's Notification.permission follows it.
  virtual bool available() const = 0;
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// Notifications through the session bus's notification service, named by the application
// identifier; without a session bus one that does nothing (and says so once on stderr).
std::unique_ptr<Notifier> make_desktop_notifier();

}  // namespace tagloom::shell
