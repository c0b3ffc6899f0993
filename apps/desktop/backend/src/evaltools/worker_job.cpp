/*
 * Starts a worker process, reads both of its outputs and turns its messages and exit into one
 * Status. Standard output is read line by line on the calling thread, while a second thread drains
 * standard error and keeps its end for the failure text. A given StdinSlot is filled after the
 * start and emptied before the wait; its mutex guards it because other threads write and signal
 * through it meanwhile.
 */
#include "evaltools/worker_job.hpp"

#include <signal.h>

#include <thread>
#include <vector>

#include "i18n/translate.hpp"
#include "runtime/worker.hpp"
#include "support/json_read_options.hpp"
#include "support/unicode.hpp"

namespace tagloom::evaltools {

bool StdinSlot::write_line(std::string_view line) {
  std::lock_guard lock(mu);
  if (!handle || !*handle) return false;
  std::string bytes(line);
  bytes += '\n';
  return handle->write_all(bytes).has_value();
}

bool StdinSlot::occupied() {
  std::lock_guard lock(mu);
  return handle.has_value() || group.has_value();
}

bool StdinSlot::signal_group(int sig) {
  std::lock_guard lock(mu);
  if (!group) return false;
  // A negative pid addresses the whole process group, so children of the worker that stayed in it
  // get the signal too.
  return ::kill(-*group, sig) == 0;
}

std::string stderr_tail(std::string_view text, size_t n) {
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_unicode(line).empty()) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // With 6 kept lines and n = 4 the output starts at index 2. The comparison comes first because
  // the unsigned difference would wrap when there are fewer than n.
  size_t from = kept.size() > n ? kept.size() - n : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

namespace {
// The end of standard error: a cut through the first line drops that partial line, so a
// multi-byte character is never split.
std::string collect_stderr(int fd) {
  std::string text;
  bool truncated = false;
  read_to_end(fd, text, kWorkerStderrKeep, &truncated);
  if (text.size() > kWorkerStderrKeep) {
    text.erase(0, text.size() - kWorkerStderrKeep);
    truncated = true;
  }
  if (truncated) {
    auto nl = text.find('\n');
    // Without a line feed the whole text is one partial line, so all of it goes.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  if (!is_valid_utf8(text)) return "";
  return text;
}
}  // namespace

Status run_worker_job(const runtime::Runtime& rt, const std::string& job, const std::string& arg,
                      const MessageFn& on_message, StdinSlot* stop, const WorkerReadOptions& read) {
  ProcessBuilder b = TRY(runtime::build_worker_command(rt, {job, arg}));
  b.out = Stdio::Pipe;
  b.err = Stdio::Pipe;
  b.in = stop ? Stdio::Pipe : Stdio::Null;
  auto child = Child::spawn(b);
  if (!child) return fail(AppError::message(i18n::tr("无法启动 worker：{e}", {{"e", child.error().cause}})));
  if (stop) {
    std::lock_guard lock(stop->mu);
    stop->handle = child->take_stdin();
    stop->group = child->pid();
  }

  std::mutex err_mu;
  std::string err_text;
  std::optional<std::string> error_text;
  {
    Fd err = child->take_stderr();
    // Both pipes must be drained at once: a worker blocked on a full standard error would stop
    // writing messages, and the loop below would wait forever. The thread is joined at the end of
    // this block, so err_text is complete when the failure text is built.
    std::jthread reader([&err, &err_mu, &err_text] {
      std::string text = collect_stderr(err.get());
      err.reset();
      std::lock_guard lock(err_mu);
      err_text = std::move(text);
    });
    Fd out = child->take_stdout();
    LineReader lines(out.get());
    while (auto raw = lines.next()) {
      std::string_view line = *raw;
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Invalid UTF-8 ends the reading, unlike a line that does not parse, which is skipped.
      if (!is_valid_utf8(line)) break;
      auto text = trim_unicode(line);
      auto value = parse_json_strict(text, {.overflow_to_infinity = read.overflow_to_infinity});
      if (!value) {
        if (read.on_unreadable && !text.empty()) read.on_unreadable(text);
        continue;
      }
      if (value->is_object()) {
        auto t = value->find("type");
        if (t != value->end() && t->is_string() && t->get<std::string>() == "error") {
          // The last error message decides: one without a string msg clears an earlier text and
          // leaves the verdict to the exit status.
          auto m = value->find("msg");
          if (m != value->end() && m->is_string())
            error_text = m->get<std::string>();
          else
            error_text.reset();
        }
      }
      if (on_message) on_message(*value);
    }
    // Closed before the reader is joined: after an early break, a worker stuck on a full pipe gets
    // a write error instead of blocking and keeping standard error open.
    out.reset();
  }
  if (stop) {
    std::lock_guard lock(stop->mu);
    stop->handle.reset();
    stop->group.reset();
  }
  auto st = child->wait();
  if (!st) return fail(st.error());
  if (error_text) return fail(AppError::message(*error_text));
  if (!st->success()) {
    std::lock_guard lock(err_mu);
    return fail(AppError::message(i18n::tr("worker 异常退出：{e}", {{"e", stderr_tail(err_text, 4)}})));
  }
  return {};
}

}  // namespace tagloom::evaltools
