#include "lib/desktop.hpp"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "i18n/translate.hpp"
#include "support/process.hpp"

namespace tagloom::lib {

namespace {
constexpr std::chrono::milliseconds kOpenerWait{2000};

std::string file_uri(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : std::filesystem::absolute(p).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

Status open_in_browser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail(AppError::message(i18n::translate("地址不对")));
  auto r = spawn_detached({"xdg-open", url});
  if (!r) return fail(AppError::message(i18n::tr("打不开浏览器：{e}", {{"e", r.error().cause}})));
  return {};
}

Status reveal_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::message(i18n::translate("路径不存在")));
  struct stat lst;
  bool regular_file = ::lstat(path.c_str(), &lst) == 0 && S_ISREG(lst.st_mode);
  std::filesystem::path folder = regular_file ? path.parent_path() : path;
  if (folder.empty()) folder = ".";
  // The file manager's D-Bus interface can select the file; without a session bus or a file
  // manager that offers it, the folder itself opens. The file is never handed to xdg-open,
  // which would run or open it instead of showing it.
  std::string method = regular_file ? "org.freedesktop.FileManager1.ShowItems" : "org.freedesktop.FileManager1.ShowFolders";
  auto shown = run_and_wait({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                             "/org/freedesktop/FileManager1", method,
                             "array:string:" + file_uri(regular_file ? path : folder), "string:"},
                            std::chrono::seconds(5));
  if (shown && *shown && **shown == 0) return {};
  // Nothing visible may come of it: the user is told where to look instead.
  std::string where = std::filesystem::absolute(regular_file ? path : folder).string();
  auto nobody = [&] { return fail(AppError::message(i18n::tr("没有文件管理器能打开它，位置在：{path}", {{"path", where}}))); };
  ProcessBuilder b("xdg-open", {folder.string()});
  // The file manager it may start is the user's, not ours to end.
  b.die_with_parent = false;
  b.in = Stdio::Null;
  auto child = Child::spawn(b);
  if (!child) return nobody();
  // xdg-open ends at once when it has handed the folder over or found nothing for it; a file
  // manager that it runs itself keeps it waiting, and counts as shown.
  auto ended = child->wait_for(kOpenerWait);
  if (!ended) return nobody();
  if (!*ended) {
    std::thread([c = std::make_shared<Child>(std::move(*child))] { (void)c->wait(); }).detach();
    return {};
  }
  if (!(*ended)->success()) return nobody();
  return {};
}

}  // namespace tagloom::lib
