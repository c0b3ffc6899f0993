#pragma once
// Downloading, verifying and handing over an update package. Only a package signed with the
// build's key is ever handed over; the file itself never runs, the package installer installs it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "update/minisign.hpp"

namespace tagloom::lib {
class AppHandle;
}

namespace tagloom::update {

inline constexpr uint64_t kSignatureCap = 64 << 10;

// The text after the last "/" of the address; "tagloom-setup" when that is empty or not a plain
// file name (".", "..", or holding "\" or ":").
std::string installer_file_name(std::string_view url);

// $XDG_CACHE_HOME (or ~/.cache) + "/com.dovecrest.tagloom/update", made 0700. An existing one
// must be this user's own real folder with no group or other bits.
Result<std::filesystem::path> private_update_folder();

// The Content-Length as the event's total: an optional "+" and digits, else 0.
uint64_t content_length_total(std::string_view header);

// Sends "update-progress" {downloaded, total}; its failure is the caller's to ignore.
Status emit_update_progress(lib::AppHandle& app, uint64_t downloaded, uint64_t total);

struct PackageDownload {
  std::string url;
  std::filesystem::path final_path;
  std::optional<std::string> sha256;  // expected, lower-case; none for the built-in updater
  MinisignKey key;
  std::string minisig;
};

// The bounds of a package download (tests lower them).
struct PackageLimits {
  uint64_t ceiling = 2ull << 30;  // no package is larger, whatever its reply announces
  uint64_t min_bytes = 64 << 10;  // at least this much in every window, or the download stalled
  std::chrono::milliseconds window{std::chrono::seconds(60)};
};
PackageLimits package_limits();
void set_package_limits(const PackageLimits& limits);

// The dialog's cancel: ends the signature fetch or download of the install under way (an install
// past its download goes on). Each install calls begin_package_download once it holds the install
// lock, so a cancel from before does not carry over.
void cancel_package_download();
void begin_package_download();
bool package_download_cancelled();

// Removes the packages and partial files of earlier installs from the update folder; those
// written in the last ten minutes stay, as another instance may be installing one.
void clear_old_packages(const std::filesystem::path& folder);

enum class DownloadFailure { Request, Interrupted, Save, Mismatch, Cancelled };
struct DownloadError {
  DownloadFailure kind;
  std::string text;  // the client's or the system's text
};

// Streams the body into the partial file (0600, never through a link), one event per piece,
// hashing as it goes, within package_limits() and until a cancel; then checks the digest and the
// signature (either failing deletes the partial file) and renames it over the final path.
std::expected<void, DownloadError> download_package(lib::AppHandle& app, const PackageDownload& d);

// The text of a .minisig file at `url` (at most 64 KiB, 30 s, until a cancel).
Result<std::string> fetch_signature(const std::string& url);

// Why the package installer cannot take over here (its program is missing, or pkexec would find
// no authentication agent), none when it can.
std::optional<std::string> handover_problem(const std::vector<std::string>& installer);

// The package installer's command for a package.
std::vector<std::string> installer_command(const std::filesystem::path& package);

// One install at a time, for both install commands.
std::mutex& install_lock();

}  // namespace tagloom::update
