/*
 * Keeps one "serve" worker in a slot and talks to it in JSON lines, one request at a time. A
 * request holds p.mu from the start check to its last reply line, so replies of two requests
 * cannot mix. The process group, the quit descriptor and the stop count are used under the
 * separate p.kill_mu, which is held only briefly. When the stream fails, the process is discarded
 * and the next request starts a new one; an "error" reply leaves it in place. The parsers at the
 * end turn "pred" messages into typed predictions.
 */
#include "training/predictor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "i18n/translate.hpp"
#include "runtime/worker.hpp"
#include "support/unicode.hpp"

namespace tagloom::training {

namespace {

enum class ReadOutcome { Line, End, Error };

struct ReadResult {
  ReadOutcome outcome;
  std::string line;
  int err = 0;
};

// The next line up to "\n" (a last line without one counts), through reads of 8192 bytes.
ReadResult read_line(PredictorProcess& proc, uint64_t& wait_ns) {
  for (;;) {
    // Complete lines already in the buffer are served before another read, since one read can
    // bring several. "a\nb" followed by the end gives "a", then "b", then End.
    auto nl = proc.buf.find('\n', proc.pos);
    if (nl != std::string::npos) {
      ReadResult r{ReadOutcome::Line, proc.buf.substr(proc.pos, nl - proc.pos)};
      proc.pos = nl + 1;
      return r;
    }
    if (proc.eof) {
      if (proc.pos < proc.buf.size()) {
        ReadResult r{ReadOutcome::Line, proc.buf.substr(proc.pos)};
        proc.pos = proc.buf.size();
        return r;
      }
      return {ReadOutcome::End, {}};
    }
    // Used text is cut off only when more input is needed, so serving several buffered lines does
    // not move the buffer each time.
    if (proc.pos > 0) {
      proc.buf.erase(0, proc.pos);
      proc.pos = 0;
    }
    char chunk[8192];
    auto t0 = std::chrono::steady_clock::now();
    ssize_t n = ::read(proc.stdout_fd.get(), chunk, sizeof chunk);
    // Added before the result is examined, so interrupted and failed reads count towards the
    // waiting time too.
    wait_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadOutcome::Error, {}, errno};
    }
    if (n == 0)
      proc.eof = true;
    else
      proc.buf.append(chunk, static_cast<size_t>(n));
  }
}

// Puts a running process into the slot: the one there when it still runs, else a new one.
Status ensure_running(Predictor& p, const runtime::Runtime& rt, uint64_t stops_at_start) {
  if (p.slot) {
    bool running = false;
    {
      // Reaping frees the group id, so it happens together with clearing the kill handle.
      std::lock_guard k(p.kill_mu);
      auto st = p.slot->child.try_wait();
      // No exit status yet means still running; a failed wait counts as not running and leads to a
      // new process.
      running = st && !st->has_value();
    }
    if (running) return {};
    discard_predictor_locked(p);
  }
  auto cmd = TRY(runtime::build_worker_command(rt, {"serve"}));
  cmd.in = Stdio::Pipe;
  cmd.out = Stdio::Pipe;
  // Nobody reads standard error here, and an unread pipe could fill up and block the worker.
  cmd.err = Stdio::Null;
  auto child = Child::spawn(cmd);
  if (!child)
    return fail(AppError::message(i18n::tr("无法启动推理进程：{e}", {{"e", child.error().cause}})));
  // Both pipe ends are taken out before the child is moved into the slot.
  Fd in = child->take_stdin(), out = child->take_stdout();
  p.slot.emplace(PredictorProcess{std::move(*child), std::move(in), std::move(out), {}, 0, false});
  std::lock_guard k(p.kill_mu);
  p.group = p.slot->child.pid();
  p.quit_fd = p.slot->stdin_fd.get();
  // A stop came while this request waited to start: the stop must not leave a process behind.
  if (p.stops != stops_at_start) ::kill(-p.group, SIGKILL);
  return {};
}

bool is_type(const json& v, std::string_view type) {
  if (!v.is_object()) return false;
  auto it = v.find("type");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Converting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
// those cases are settled first. Fractions are cut: 2.9 gives 2.
uint64_t class_index(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // 2^64 as a double: everything from there up is the largest index.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::optional<std::vector<ModelBox>> read_boxes(const json& v) {
  // All or nothing: one entry without exactly six numbers rejects the whole list, whereas
  // polygons, tags and poses are skipped one by one.
  if (!v.is_array()) return std::nullopt;
  std::vector<ModelBox> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_array() || e.size() != 6) return std::nullopt;
    double n[6];
    for (size_t i = 0; i < 6; ++i) {
      if (!e[i].is_number()) return std::nullopt;
      n[i] = e[i].get<double>();
    }
    out.push_back({n[4], n[0], n[1], n[2], n[3], n[5]});
  }
  return out;
}

// The pointer leads into the message and is valid only as long as that message is.
const json* array_member(const json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

Result<json> send_predictor_request(Predictor& p, const runtime::Runtime& rt, const sorted_json& request,
                                    const PredictorMessageFn& on_message) {
  std::lock_guard lock(p.mu);
  uint64_t stops_at_start;
  {
    // Remembered before the start, so that ensure_running can tell whether a stop arrived by the
    // time the new process's group is recorded.
    std::lock_guard k(p.kill_mu);
    stops_at_start = p.stops;
  }
  TRY(ensure_running(p, rt, stops_at_start));
  if (!p.slot->stdin_fd.write_all(dump_json(request) + "\n")) {
    discard_predictor_locked(p);
    return fail(AppError::message(i18n::translate("推理进程已退出，请重试")));
  }
  for (;;) {
    auto r = read_line(*p.slot, p.read_wait_ns);
    // Whatever else the broken reply holds would otherwise answer the next request.
    if (r.outcome == ReadOutcome::Error) {
      discard_predictor_locked(p);
      return fail(AppError::io_errno(r.err));
    }
    if (r.outcome == ReadOutcome::End) {
      discard_predictor_locked(p);
      return fail(AppError::message(i18n::translate("推理进程意外退出")));
    }
    if (!is_valid_utf8(r.line)) {
      discard_predictor_locked(p);
      return fail(AppError::io("stream did not contain valid UTF-8"));
    }
    auto text = trim_unicode(r.line);
    if (text.empty()) continue;
    auto v = parse_json_strict(text);
    // A line that is not JSON is passed over, so stray text on standard output does not end the
    // request.
    if (!v) continue;
    if (is_type(*v, "done")) return std::move(*v);
    // This ends the reply just as "done" does, so the process is kept for the next request.
    if (is_type(*v, "error")) {
      auto it = v->find("msg");
      if (it != v->end() && it->is_string()) return fail(AppError::message(it->get<std::string>()));
      return fail(AppError::message(i18n::translate("推理失败")));
    }
    // Called with p.mu held: the callback must not send another request through the same
    // predictor.
    if (on_message) on_message(*v);
  }
}

// Elements that are not numbers are left out, so [1, null, 3] gives two values; callers test the
// length of the result, not of the array.
std::vector<double> json_to_f64_vec(const json& value) {
  std::vector<double> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& e : value)
    if (e.is_number()) out.push_back(e.get<double>());
  return out;
}

ModelPrediction parse_inference_result(const json& message) {
  ModelPrediction out;
  if (auto v = array_member(message, "boxes"))
    if (auto boxes = read_boxes(*v)) out.boxes = std::move(*boxes);
  if (auto v = array_member(message, "polys")) {
    for (const auto& e : *v) {
      auto n = json_to_f64_vec(e);
      // Class and score, then at least three points: eight numbers is the minimum, and the total
      // must be even.
      if (n.size() < 8 || n.size() % 2 != 0) continue;
      out.polygons.push_back({std::vector<double>(n.begin() + 2, n.end()), class_index(n[0]), n[1]});
    }
  }
  if (auto v = array_member(message, "tags")) {
    for (const auto& e : *v) {
      auto n = json_to_f64_vec(e);
      if (n.size() < 2) continue;
      out.tags.push_back({class_index(n[0]), n[1]});
    }
  }
  if (auto v = array_member(message, "poses")) {
    for (const auto& e : *v) {
      auto n = json_to_f64_vec(e);
      // Class, score and four box numbers, then triples: 57 numbers hold 17 keypoints. The size
      // test comes first because the unsigned subtraction would wrap below six.
      if (n.size() < 6 || (n.size() - 6) % 3 != 0) continue;
      out.poses.push_back({std::vector<double>(n.begin() + 6, n.end()), n[2], n[3], n[4], n[5], class_index(n[0]), n[1]});
    }
  }
  return out;
}

// Messages of another type, a "msg" that is not text and an empty sink are all passed over
// silently.
void forward_worker_log(const LogSink& log, const json& message) {
  if (!is_type(message, "log")) return;
  auto it = message.find("msg");
  if (it != message.end() && it->is_string() && log) log(it->get<std::string>());
}

}  // namespace tagloom::training
