#include "support/file_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tagloom::support {

namespace {
constexpr int64_t kSettled = 2'000'000'000;  // ns
}  // namespace

FileCache::Stamp FileCache::stamp_of(const struct ::stat& st) {
  Stamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

FileCache::FileCache(size_t max_total, size_t max_file) : max_total_(max_total), max_file_(max_file) {}

std::optional<std::string> FileCache::read(const std::filesystem::path& path) {
  const std::string& key = path.native();
  struct stat st;
  if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Stamp now = stamp_of(st);
  std::shared_ptr<const std::string> hit;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      if (it->second->stamp == now) {
        order_.splice(order_.begin(), order_, it->second);
        hit = it->second->bytes;
      } else {
        total_ -= it->second->bytes->size();
        order_.erase(it->second);
        index_.erase(it);
      }
    }
  }
  if (hit) return std::string(*hit);
  if (now.size > max_file_) return std::nullopt;
  // The stamp is taken from the open file before reading it: a change made while reading gives
  // the file a newer stamp, so what is stored here is read again next time.
  int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || static_cast<uint64_t>(fst.st_size) > max_file_) {
    ::close(fd);
    return std::nullopt;
  }
  Stamp stamp = stamp_of(fst);
  std::string bytes(stamp.size + 1, '\0');
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, bytes.data() + len, bytes.size() - len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == bytes.size()) break;
  }
  ::close(fd);
  // Longer or shorter than it was when opened: it is being written; serve nothing from here.
  if (len != stamp.size) return std::nullopt;
  bytes.resize(len);
  // A file changed moments ago may change again within the same tick of the file system's clock,
  // which would leave its stamp as it is: such a file is kept only once it has settled.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  int64_t now_ns = static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  if (now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) >= kSettled)
    store(key, stamp, std::make_shared<const std::string>(bytes));
  return bytes;
}

std::optional<std::string> FileCache::read_cached(const std::filesystem::path& path) {
  auto kept = read_kept(path);
  if (!kept) return std::nullopt;
  return std::string(*kept);
}

std::shared_ptr<const std::string> FileCache::read_kept(const std::filesystem::path& path) {
  const std::string& key = path.native();
  struct stat st;
  if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  Stamp now = stamp_of(st);
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || !(it->second->stamp == now)) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->bytes;
}

void FileCache::store(const std::string& key, const Stamp& stamp, std::shared_ptr<const std::string> bytes) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    total_ -= it->second->bytes->size();
    order_.erase(it->second);
    index_.erase(it);
  }
  total_ += bytes->size();
  order_.push_front(Entry{key, stamp, std::move(bytes)});
  index_[key] = order_.begin();
  while (total_ > max_total_ && !order_.empty()) {
    total_ -= order_.back().bytes->size();
    index_.erase(order_.back().path);
    order_.pop_back();
  }
}

}  // namespace tagloom::support
