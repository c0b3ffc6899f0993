/*
 * Reads this installation's id from a file, or makes one and stores it. A lock is held from the
 * read to the write, so within the process a second caller finds the first one's id.
 */
#include "update/device_id.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "lib/app_handle.hpp"
#include "support/blake3.hpp"
#include "support/fs_util.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tagloom::update {

namespace {
std::mutex device_id_mu;

std::string hashed_id(const std::filesystem::path& folder) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The path is made valid UTF-8 before hashing, and a clock set before 1970 counts as 0.
  std::string text = std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(static_cast<uint32_t>(::getpid())) + "-" +
                     sanitize_utf8(folder.string());
  // Cut to the length that 12 random bytes have in hex.
  return blake3_hex(text).substr(0, 24);
}
}  // namespace

std::string device_id_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return "unknown";
  // Two first checks at once would otherwise each write an id of their own.
  std::lock_guard lock(device_id_mu);
  std::filesystem::path file = *folder / "device.id";
  // A file that is unreadable, not UTF-8 or blank counts as absent and is replaced.
  if (auto text = read_file(file); text && is_valid_utf8(*text)) {
    std::string_view id = trim_unicode(*text);
    if (!id.empty()) return std::string(id);
  }
  auto random = random_hex(12);
  std::string id = random ? *random : hashed_id(*folder);
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  // A failed write is ignored: the caller still gets its id, though the next call may make
  // another.
  if (!ec) (void)write_file_atomic(file, id, 0644);
  return id;
}

std::string device_id(lib::AppHandle& app) {
  auto folder = app.roaming_data_dir();
  return device_id_in(folder ? std::optional(*folder) : std::nullopt);
}

}  // namespace tagloom::update
