/*
 * Tracks running extractions and stops them all with one call that kills their ffmpeg process
 * groups. Each ActiveExtraction remembers the stop counter from its start and knows it was stopped
 * once the counter differs. The Extractor's mutex guards the counters and the process list, and is
 * taken before a process's own mutex.
 */
#include "video/extractor.hpp"

#include <signal.h>

#include <algorithm>

namespace tagloom::video {

void CaptureProcess::kill() {
  // Shared with the loops polling try_wait, so the two never use the child at once.
  std::lock_guard lock(mu);
  child.kill_group(SIGKILL);
}

ActiveExtraction::ActiveExtraction(Extractor& ex, Kind kind) : ex_(ex), kind_(kind) {
  std::lock_guard lock(ex_.mu);
  since_ = ex_.stops;
  ++ex_.active;
  if (kind_ == Kind::Capture) ++ex_.capturing;
}

ActiveExtraction::~ActiveExtraction() {
  std::lock_guard lock(ex_.mu);
  --ex_.active;
  if (kind_ == Kind::Capture) --ex_.capturing;
  ex_.changed.notify_all();
}

bool ActiveExtraction::stopped() const {
  std::lock_guard lock(ex_.mu);
  return ex_.stops != since_;
}

void ActiveExtraction::add(std::shared_ptr<CaptureProcess> p) {
  std::lock_guard lock(ex_.mu);
  // The stop came before this process existed and could not reach it, so it is killed instead of
  // listed.
  if (ex_.stops != since_) return p->kill();
  ex_.running.push_back(std::move(p));
}

void ActiveExtraction::remove(const std::shared_ptr<CaptureProcess>& p) { remove_running_extraction(ex_, p); }

void add_running_extraction(Extractor& ex, std::shared_ptr<CaptureProcess> p) {
  std::lock_guard lock(ex.mu);
  ex.running.push_back(std::move(p));
}

void remove_running_extraction(Extractor& ex, const std::shared_ptr<CaptureProcess>& p) {
  std::lock_guard lock(ex.mu);
  std::erase(ex.running, p);
}

void stop_extract(Extractor& ex) {
  std::lock_guard lock(ex.mu);
  ++ex.stops;
  for (auto& p : ex.running) p->kill();
  ex.running.clear();
}

void stop_extract_and_wait(Extractor& ex, std::chrono::milliseconds limit) {
  stop_extract(ex);
  std::unique_lock lock(ex.mu);
  // Returns when no extraction is left or the limit has passed, without telling which.
  ex.changed.wait_for(lock, limit, [&] { return ex.active == 0; });
}

}  // namespace tagloom::video
