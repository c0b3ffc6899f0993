#include "video/extractor.hpp"

#include <signal.h>

#include <algorithm>

namespace tagloom::video {

void CaptureProcess::kill() {
  std::lock_guard lock(mu);
  child.kill_group(SIGKILL);
}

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
  for (auto& p : ex.running) p->kill();
  ex.running.clear();
}

}  // namespace tagloom::video
