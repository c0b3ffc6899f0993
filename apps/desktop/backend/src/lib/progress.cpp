#include "lib/progress.hpp"

namespace tagloom::lib {

Status emit_progress(AppHandle& app, std::string_view event, uint64_t done, uint64_t total) {
  json payload = json::object();
  payload["done"] = done;
  payload["total"] = total;
  return app.emit(event, payload);
}

void emit_assist_log(AppHandle& app, const std::string& line) { (void)app.emit("assist-log", json(line)); }

void emit_vistary_log(AppHandle& app, const std::string& line) { (void)app.emit("vistary-log", json(line)); }

std::function<void(const std::string&)> vistary_log(AppHandle& app) {
  return [&app](const std::string& line) { emit_vistary_log(app, line); };
}

void ProgressEmitter::emit_progress_throttled(uint64_t done, uint64_t total) {
  uint64_t step = total / 100;
  if (step == 0) step = 1;
  uint64_t last = last_.load(std::memory_order_relaxed);
  for (;;) {
    if (done != total && done < last + step) return;
    // Only the thread that moves the mark emits, so no count is sent twice by a race.
    if (last_.compare_exchange_weak(last, done, std::memory_order_relaxed)) break;
  }
  // Two threads that both passed may reach this point in either order; the page must never
  // see the count go back.
  std::lock_guard lock(send_mu_);
  if (done < sent_ && done != total) return;
  sent_ = done;
  (void)emit_progress(app_, event_, done, total);
}

}  // namespace tagloom::lib
