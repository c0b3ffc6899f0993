#pragma once
// Small files kept in memory and checked against the file on every read: one stat instead of
// open, read and close for the thumbnails a share serves over and over. A file changed, replaced
// or removed is read again (size, change times, inode and device must all match); a file changed
// in the last two seconds is not kept.
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct stat;

namespace tagloom::support {

class FileCache {
 public:
  // Keeps files of at most `max_file` bytes, `max_total` bytes in all, the least recently read
  // going first.
  explicit FileCache(size_t max_total = 32u << 20, size_t max_file = 256u << 10);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // The bytes of the regular file at `path`, or none when it cannot be read or is over the
  // per-file bound (the caller then takes its ordinary path, which says why).
  std::optional<std::string> read(const std::filesystem::path& path);
  // The same when the bytes kept are still the file's (one stat); none when the file would have
  // to be read.
  std::optional<std::string> read_cached(const std::filesystem::path& path);
  // read_cached without copying the bytes: the kept buffer itself, shared.
  std::shared_ptr<const std::string> read_kept(const std::filesystem::path& path);

 private:
  struct Stamp {
    uint64_t size = 0, dev = 0, ino = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string path;
    Stamp stamp;
    std::shared_ptr<const std::string> bytes;
  };
  static Stamp stamp_of(const struct ::stat& st);
  void store(const std::string& key, const Stamp& stamp, std::shared_ptr<const std::string> bytes);

  size_t max_total_, max_file_, total_ = 0;
  std::mutex mu_;
  std::list<Entry> order_;  // most recently read first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tagloom::support
