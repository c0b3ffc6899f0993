/*
 * Serves image requests for the web page. Control runs from dispatch_tg_request, which queues a
 * job on a shared thread pool, to serve_image, which splits the path into a kind and an id, and on
 * to load_image_bytes and load_image_file, which choose the file and read it. Failures travel back
 * as Result values and become a 404 with text. The threads share only the pool's queue and
 * counters, guarded by one mutex.
 */
#include "protocol/tg.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dataset_import/image_files.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "images/decode.hpp"
#include "images/encode.hpp"
#include "images/screen.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "support/file_cache.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::protocol {

std::string tg_request_path(std::string_view uri) {
  auto scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    auto slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.empty() ? "/" : std::string(uri);
}

// Judges by the file name's extension alone, ignoring ASCII case, and never opens the file. A
// missing, invalid or unlisted extension falls back to JPEG.
std::string guess_mime(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  auto ext = dataset_import::name_extension(name);
  if (!ext || ext->empty() || !is_valid_utf8(*ext)) return "image/jpeg";
  std::string e = ascii_lower(*ext);
  if (e == "webp") return "image/webp";
  if (e == "tif" || e == "tiff") return "image/tiff";
  if (e == "png") return "image/png";
  if (e == "bmp") return "image/bmp";
  return "image/jpeg";
}

namespace {
AppError bad_address() { return AppError::message(i18n::translate("地址格式不对")); }

// Accepts one optional sign followed by decimal digits only; empty text, a lone sign, a stray
// character or a value outside int64_t gives nullopt.
std::optional<int64_t> parse_id(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that the most negative value parses too.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With v at
    // -922337203685477580, the digit 8 still fits and gives INT64_MIN, while 9 makes the bound
    // -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}
}  // namespace

Result<std::pair<std::string, std::string>> load_image_bytes(state::Project& project, std::string_view kind,
                                                             int64_t id) {
  if (kind != "thumb" && kind != "image" && kind != "screen") {
    (void)TRY(images::lookup_image_path(project, id));  // an unknown id is named before the address
    return fail(bad_address());
  }
  auto rec = TRY(images::lookup_image(project, id));
  return load_image_file(project, kind, {rec.stored, rec.hash, rec.width, rec.height});
}

// Does no row lookup of its own, so the caller must supply a ref that matches the project. An
// unknown kind ends in the bad address error.
Result<std::pair<std::string, std::string>> load_image_file(state::Project& project, std::string_view kind,
                                                            const ImageFileRef& ref, support::FileCache* thumbs) {
  const std::string& stored = ref.stored;
  const std::string& hash = ref.hash;
  std::filesystem::path file;
  // The quick path needs a valid content hash, since the thumbnail's path is built from it. A
  // failed read is not an error here: control falls through to ensure_thumbnail below.
  if (kind == "thumb" && images::is_content_hash(hash)) {
    // Thumbnails are there nearly always: read at once, and make one only when that fails.
    std::filesystem::path thumb = images::build_thumb_path(project.folder, hash);
    if (thumbs) {
      if (auto bytes = thumbs->read(thumb)) return std::pair{std::move(*bytes), guess_mime(thumb)};
    } else if (auto bytes = read_file(thumb)) {
      return std::pair{std::move(*bytes), guess_mime(thumb)};
    }
  }
  // A "screen" request for a picture that needs no rendition skips the second branch and shares
  // the original's path with "image".
  if (kind == "thumb")
    file = TRY(images::ensure_thumbnail(project, stored, hash));
  else if (kind == "screen" && images::wants_screen_rendition(ref.width, ref.height))
    file = TRY(images::ensure_screen_rendition(project.folder, stored, hash));
  else if (kind == "image" || kind == "screen")
    file = images::resolve_stored_path(project.folder, stored);
  else
    return fail(bad_address());
  std::string mime = guess_mime(file);
  // Both the bytes and the type must change together here, so this branch returns its own pair
  // instead of the file's content.
  if (mime == "image/tiff") {
    auto img = TRY(images::open_image(file));
    auto jpeg = TRY(images::encode_jpeg(images::to_rgb8(std::move(img)), 92));
    return std::pair{std::move(jpeg), std::string("image/jpeg")};
  }
  auto bytes = TRY(read_file(file));
  return std::pair{std::move(bytes), std::move(mime)};
}

// Turns errors and standard exceptions alike into a response, so that callers always have
// something to send.
TgResponse serve_image(const state::AppState& app, std::string_view path) {
  auto answer = [&]() -> Result<std::pair<std::string, std::string>> {
    auto project = TRY(state::require_project(app));
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.find('/');
    if (slash == std::string_view::npos) return fail(bad_address());
    // Everything after the first slash must be the number: "/thumb/12/" gives kind "thumb" and id
    // 12, but "/thumb/12/x" is refused.
    auto id = parse_id(p.substr(slash + 1));
    if (!id) return fail(bad_address());
    return load_image_bytes(*project, p.substr(0, slash), *id);
  };
  TgResponse r;
  // A starting value only; answer() or the handler below replaces it.
  Result<std::pair<std::string, std::string>> got = fail(AppError::image("internal error"));
  try {
    got = answer();
  } catch (const std::exception& e) {
    got = fail(AppError::image(e.what()));
  }
  if (got) {
    r.status = 200;
    // Only successful answers carry the one-day cache lifetime; errors are sent without it.
    r.headers = {{"Content-Type", got->second}, {"Cache-Control", "max-age=86400"}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(got->first);
  } else {
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = format_error(got.error());
  }
  return r;
}

namespace {

// A fixed number of threads: a page full of thumbnails neither starts a thread per picture nor
// waits behind one slow TIFF.
class TgPool {
 public:
  static TgPool& instance() {
    static TgPool* pool = new TgPool();  // lives to process exit; requests may still be in flight then
    return *pool;
  }
  // Returns false only when no worker exists and none could be started; the job is then not queued
  // and the caller must answer.
  bool post(std::function<void()> job) {
    std::unique_lock l(mu_);
    try {
      // Grows the pool only when nobody is waiting for work. The new thread blocks on mu_ until
      // this call releases it, and then finds the job already queued.
      if (threads_.size() < max_threads_ && idle_ == 0) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // With at least one worker running, a failed thread start is harmless: the job waits its
      // turn in the queue.
      if (threads_.empty()) return false;
    }
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  // hardware_concurrency may report 0 when unknown, which the clamp raises to 4; 32 cores are held
  // to 16.
  TgPool() : max_threads_(std::clamp(std::thread::hardware_concurrency(), 4u, 16u)) {}
  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      // idle_ changes only under mu_, so post reads a consistent count. The wait's predicate also
      // covers a job queued before this thread began waiting, whose notification it missed.
      ++idle_;
      cv_.wait(l, [this] { return !queue_.empty(); });
      --idle_;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // The job runs without the lock, otherwise requests would be handled one at a time and post
      // would block meanwhile.
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
};

}  // namespace

// `app` is captured by reference and must outlive the queued job. `respond` normally runs on a
// pool thread, but on the calling thread when queuing fails.
void dispatch_tg_request(const state::AppState& app, std::string path, std::function<void(TgResponse)> respond) {
  if (path.empty()) path = "/";
  // Path and respond are copied, not moved, so that respond is still usable below if the job is
  // not queued.
  auto job = [&app, path, respond]() mutable { respond(serve_image(app, path)); };
  bool queued = false;
  try {
    queued = TgPool::instance().post(job);
  } catch (...) {
  }
  if (!queued) {
    // The status stays at the struct's default of 404.
    TgResponse r;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "no thread available";
    respond(std::move(r));
  }
}

}  // namespace tagloom::protocol
