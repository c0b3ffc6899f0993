#include "update/install.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "update/settings.hpp"

namespace tagloom::update {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return AppError::io_errno(err).cause; }

std::mutex limits_mu;
PackageLimits limits_now;
std::atomic<bool> cancel_asked{false};

// A folder that must be ours alone: made 0700 when missing; refused when it is a link, not a
// folder, someone else's, or open to group or others.
Status private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::io_errno(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::io(dir.string() + ": " + i18n::translate("不是真正的文件夹（可能是链接）")));
  if (st.st_uid != ::geteuid()) return fail(AppError::io(dir.string() + ": " + i18n::translate("这个文件夹属于别的用户")));
  if (st.st_mode & 077) return fail(AppError::io(dir.string() + ": " + i18n::translate("这个文件夹对其他用户开放")));
  return {};
}

bool unix_socket_reachable(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bool abstract = path.starts_with('@');
  std::string name = abstract ? path.substr(1) : path;
  if (name.size() + 1 >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// The session bus a polkit agent of this desktop session sits on. polkit offers no query for
// an agent, so this checks what one needs: a reachable session bus and a display to ask on.
bool session_agent_possible() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return false;
  std::string socket;
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::string_view a = addr;
    for (std::string_view key : {"unix:path=", "unix:abstract="}) {
      if (auto at = a.find(key); at != std::string_view::npos) {
        std::string_view v = a.substr(at + key.size());
        v = v.substr(0, v.find_first_of(",;"));
        socket = (key == "unix:abstract=" ? "@" : "") + std::string(v);
        break;
      }
    }
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR")) {
    socket = std::string(run) + "/bus";
  }
  return !socket.empty() && unix_socket_reachable(socket);
}

}  // namespace

std::string installer_file_name(std::string_view url) {
  size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return "tagloom-setup";
  return std::string(name);
}

Result<fs::path> private_update_folder() {
  fs::path cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute()) {
    cache = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = fs::path(home) / ".cache";
  } else {
    return fail(AppError::io(i18n::translate("找不到主文件夹（没有设置 HOME）")));
  }
  fs::path app = cache / lib::kAppIdentifier;
  std::error_code ec;
  fs::create_directories(app, ec);
  if (ec) return fail(AppError::io_code(ec));
  fs::path dir = app / "update";
  TRY(private_folder(dir));
  return dir;
}

uint64_t content_length_total(std::string_view h) {
  if (h.starts_with('+')) h.remove_prefix(1);
  if (h.empty()) return 0;
  uint64_t v = 0;
  for (char c : h) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

PackageLimits package_limits() {
  std::lock_guard lock(limits_mu);
  return limits_now;
}

void set_package_limits(const PackageLimits& limits) {
  std::lock_guard lock(limits_mu);
  limits_now = limits;
}

void cancel_package_download() { cancel_asked = true; }
void begin_package_download() { cancel_asked = false; }
bool package_download_cancelled() { return cancel_asked; }

void clear_old_packages(const fs::path& folder) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >= std::chrono::minutes(10))
      old.push_back(it->path());
  }
  for (auto& p : old) ::unlink(p.c_str());
}

Status emit_update_progress(lib::AppHandle& app, uint64_t downloaded, uint64_t total) {
  return app.emit("update-progress", json{{"downloaded", downloaded}, {"total", total}});
}

std::expected<void, DownloadError> download_package(lib::AppHandle& app, const PackageDownload& d) {
  fs::path part = part_path(d.final_path);
  Fd file;
  Sha256 sha;
  Blake2b512 blake;
  uint64_t total = 0, downloaded = 0;
  bool head_seen = false;
  std::optional<DownloadError> own;

  const PackageLimits bounds = package_limits();
  const std::string too_large = i18n::tr("安装包超过了 {size} 的上限", {{"size", size_text(bounds.ceiling)}});
  HttpLimits limits;
  limits.total = std::chrono::seconds(1800);
  limits.min_bytes = bounds.min_bytes;
  limits.rate_window = bounds.window;
  limits.cancelled = package_download_cancelled;
  auto streamed = http_stream(
      d.url, {}, limits,
      [&](const HttpHead& head) -> Status {
        head_seen = true;
        total = head.length.value_or(0);
        if (total > bounds.ceiling) {
          own = DownloadError{DownloadFailure::Request, too_large};
          return fail(AppError::message(own->text));
        }
        // Never through a link someone put there; an earlier try is started over.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
          own = DownloadError{DownloadFailure::Save, errno_text(errno)};
          return fail(AppError::io(own->text));
        }
        file = Fd(fd);
        return {};
      },
      [&](std::string_view piece) -> Result<HttpFlow> {
        // A body without a length, or one that runs on past it, ends at the ceiling.
        if (downloaded + piece.size() > bounds.ceiling) {
          own = DownloadError{DownloadFailure::Interrupted, too_large};
          return fail(AppError::message(own->text));
        }
        if (auto w = file.write_all(piece); !w) {
          own = DownloadError{DownloadFailure::Save, w.error().cause};
          return fail(w.error());
        }
        sha.update(piece);
        blake.update(piece);
        downloaded += piece.size();
        (void)emit_update_progress(app, downloaded, total);
        return HttpFlow::More;
      });
  if (!streamed) {
    if (own) return std::unexpected(*own);
    if (package_download_cancelled()) {
      std::error_code ec;
      fs::remove(part, ec);
      return std::unexpected(DownloadError{DownloadFailure::Cancelled, i18n::translate("已取消")});
    }
    return std::unexpected(
        DownloadError{head_seen ? DownloadFailure::Interrupted : DownloadFailure::Request, streamed.error().cause});
  }
  if (::close(file.release()) != 0) return std::unexpected(DownloadError{DownloadFailure::Save, errno_text(errno)});
  auto digest = blake.finish();
  bool ok = !d.sha256 || sha.hex() == *d.sha256;
  if (ok) {
    auto sig = verify_minisign(d.key, d.minisig, digest);
    if (!sig) ok = false;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(part, ec);
    return std::unexpected(DownloadError{DownloadFailure::Mismatch, "signature or digest does not match"});
  }
  std::error_code ec;
  fs::rename(part, d.final_path, ec);
  if (ec) return std::unexpected(DownloadError{DownloadFailure::Save, AppError::io_code(ec).cause});
  return {};
}

Result<std::string> fetch_signature(const std::string& url) {
  std::string body;
  HttpLimits limits;
  limits.total = std::chrono::seconds(30);
  limits.cancelled = package_download_cancelled;
  TRY(http_stream(
      url, {}, limits, [](const HttpHead&) -> Status { return {}; },
      [&](std::string_view piece) -> Result<HttpFlow> {
        if (body.size() + piece.size() > kSignatureCap)
          return fail(AppError::message(url + ": " + i18n::tr("签名文件超过了 {size}", {{"size", size_text(kSignatureCap)}})));
        body.append(piece);
        return HttpFlow::More;
      }));
  return body;
}

std::optional<std::string> handover_problem(const std::vector<std::string>& installer) {
  if (installer.empty()) return i18n::translate("这个版本没有配置安装程序");
  const std::string& program = installer[0];
  if (::access(program.c_str(), X_OK) != 0) return program + ": " + errno_text(errno);
  if (fs::path(program).filename() == "pkexec" && !session_agent_possible())
    return i18n::translate("没有找到授权窗口（polkit 认证代理）");
  return std::nullopt;
}

std::vector<std::string> installer_command(const fs::path& package) {
  std::vector<std::string> argv = update_settings().package_installer;
  argv.push_back(package.string());
  return argv;
}

std::mutex& install_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace tagloom::update
