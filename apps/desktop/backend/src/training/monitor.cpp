/*
 * Follows a training worker from its first output to its recorded end. training_monitor splits
 * stdout into lines, and handle_stdout_line turns JSON messages into log lines, database updates
 * and a final status, then passes them to on_event. When the output ends, finish_run waits for the
 * process, settles the status and frees the job slot. A separate reader filters stderr into the
 * same log and a tail that finish_run uses for its error text. A stop request leaves a STOP file
 * in the run folder and starts a watchdog that kills the worker if it does not end in time.
 */
#include "training/monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fmt/format.h>
#include <thread>

#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"
#include "training/runs.hpp"

namespace tagloom::training {

// The line and its newline go out in one write under the lock, so lines from the stdout and stderr
// readers do not mix. A failed write is ignored: logging must not end the run.
void LogFile::append(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  std::lock_guard lock(mu);
  (void)fd.write_all(bytes);
}

// Takes the project lock itself, so the caller must not hold it. A database error is dropped.
void set_run_status(state::Project& project, int64_t run_id, std::string_view status) {
  auto [lock, db] = project.lock();
  (void)db.execute("UPDATE runs SET status = ?2 WHERE id = ?1", run_id, status);
}

namespace {
// The pointer is valid only while `obj` lives unchanged. A member that is present but null gives a
// pointer to a JSON null, not nullptr.
const json* find_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number_of(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

void write_error_file(const std::filesystem::path& dir, const std::string& text) {
  (void)write_file_atomic(dir / "error.txt", text);
}

void on_metric(MonitorCtx& ctx, const json& msg) {
  auto map50 = number_of(find_member(msg, "map50"));
  const json* best = find_member(msg, "best");
  // Only an epoch marked as best that also has a numeric map50 changes best_metric. The inner
  // scope releases the project lock before the log is written.
  if (best && best->is_boolean() && best->get<bool>() && map50) {
    auto [lock, db] = ctx.project->lock();
    (void)db.execute("UPDATE runs SET best_metric = ?2 WHERE id = ?1", ctx.run_id, *map50);
  }
  const json* epoch = find_member(msg, "epoch");
  auto loss = number_of(find_member(msg, "loss"));
  std::string epoch_text = epoch ? dump_json(*epoch) : "null";
  // A missing or non-numeric loss is logged as NaN and a missing map50 as 0.000, so the line is
  // written for every metric message.
  std::string loss_text = loss ? fmt::format("{:.4f}", *loss) : "NaN";
  std::string map_text = map50 ? fmt::format("{:.3f}", *map50) : "0.000";
  ctx.log->append(i18n::tr("第 {epoch} 轮：loss {loss}，mAP50 {map}",
                           {{"epoch", epoch_text}, {"loss", loss_text}, {"map", map_text}}));
}

void on_batch(MonitorCtx& ctx, const json& msg) {
  const json* batch = find_member(msg, "batch");
  if (!batch || !(batch->is_number_unsigned() || (batch->is_number_integer() && batch->get<int64_t>() >= 0)))
    return;
  // The lock is held from the read to the update, so no other change to config_json through this
  // lock is lost in between.
  auto [lock, db] = ctx.project->lock();
  auto st = db.prepare("SELECT config_json FROM runs WHERE id = ?1");
  if (!st || !st->bind_all(ctx.run_id) || !st->step().value_or(false)) return;
  if (sqlite3_column_type(st->raw(), 0) != SQLITE_TEXT) return;
  auto config = parse_sorted_json_strict(st->col<std::string>(0));
  if (!config || !config->is_object()) return;
  // Keeps the requested size only once. With batch 16 in the config, messages of 8 and then 4
  // leave batchRequested at 16 and batch at 4.
  if (!config->contains("batchRequested")) {
    auto old = config->find("batch");
    (*config)["batchRequested"] = old == config->end() ? sorted_json(nullptr) : *old;
  }
  (*config)["batch"] = sorted_json::parse(batch->dump());
  (void)db.execute("UPDATE runs SET config_json = ?2 WHERE id = ?1", ctx.run_id, dump_json(*config));
}

void on_error(MonitorCtx& ctx, const json& msg) {
  const json* m = find_member(msg, "msg");
  std::string text = m && m->is_string() ? m->get<std::string>() : i18n::translate("未知错误");
  const json* trace = find_member(msg, "trace");
  write_error_file(ctx.dir, text + "\n\n" + (trace && trace->is_string() ? trace->get<std::string>() : ""));
  ctx.log->append(i18n::tr("错误：{m}", {{"m", text}}));
  // The process may still run on; a later "done" message would replace this status.
  ctx.final_status = "failed";
}
}  // namespace

void handle_stdout_line(MonitorCtx& ctx, std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  // The worker writes UTF-8; anything else is read with replacement characters, never dropped.
  std::string line = sanitize_utf8(raw);
  auto value = parse_json_strict(line);
  // Text that is not JSON, such as a plain print, goes to the log and raises no event. Valid JSON
  // of any shape or unknown type still reaches on_event below.
  if (!value) {
    ctx.log->append(line);
    return;
  }
  if (value->is_object()) {
    const json* type = find_member(*value, "type");
    if (type && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      if (t == "log") {
        const json* m = find_member(*value, "msg");
        ctx.log->append(m && m->is_string() ? m->get<std::string>() : std::string());
      } else if (t == "metric") {
        on_metric(ctx, *value);
      } else if (t == "batch") {
        on_batch(ctx, *value);
      } else if (t == "error") {
        on_error(ctx, *value);
      } else if (t == "done") {
        const json* s = find_member(*value, "stopped");
        ctx.final_status = s && s->is_boolean() && s->get<bool>() ? "stopped" : "done";
      }
    }
  }
  if (ctx.on_event) ctx.on_event(ctx.run_id, *value);
}

void finish_run(MonitorCtx& ctx) {
  // Polled, never a blocking wait under the lock, so a watchdog or the exit handling always gets in.
  int code = -1;
  for (;;) {
    {
      std::lock_guard lock(ctx.worker->mu);
      // With no child, or when the check fails, the code stays -1 and the run is still finished.
      if (!ctx.worker->child) break;
      auto r = ctx.worker->child->try_wait();
      if (!r) break;
      if (r->has_value()) {
        const ExitStatus& st = **r;
        // A worker killed by the program reports 1; one killed by another signal follows the
        // shell's convention, so signal 9 gives 137.
        if (ctx.worker->terminated) code = 1;
        else if (st.exited) code = st.code;
        else code = 128 + st.signal;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool closing = false;
  {
    std::lock_guard lock(ctx.jobs->mu);
    closing = ctx.jobs->closing;
  }
  if (!ctx.final_status && closing) {
    // Ended by the program's exit: the same status a later opening gives a run left behind.
    ctx.final_status = "interrupted";
  } else if (!ctx.final_status) {
    // No "done" or "error" message came. The STOP file tells a requested stop from a crash, so it
    // must be read before it is removed below.
    std::string text = i18n::tr("训练进程异常退出（{code}）", {{"code", std::to_string(code)}});
    write_error_file(ctx.dir, text + "\n\n" + ctx.tail->joined());
    ctx.final_status = path_exists(ctx.dir / "STOP") ? "stopped" : "failed";
  }
  std::error_code ec;
  std::filesystem::remove(ctx.dir / "STOP", ec);
  set_run_status(*ctx.project, ctx.run_id, *ctx.final_status);
  {
    // The slot is cleared after the status is stored and before the event goes out, so a listener
    // told "finished" finds the row final and this run no longer in the slot.
    std::lock_guard lock(ctx.jobs->mu);
    ctx.jobs->running.reset();
  }
  if (ctx.on_event) ctx.on_event(ctx.run_id, json{{"type", "finished"}, {"status", *ctx.final_status}});
}

void training_monitor(MonitorCtx ctx, Fd out) {
  using clock = std::chrono::steady_clock;
  std::string buf;
  char chunk[8192];
  auto last_check = clock::now();
  std::optional<clock::time_point> exited_at;
  bool killed_helpers = false;
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    // The timeout wakes the loop each second even when the worker is silent, so the exit check
    // below still runs. A hang-up also makes poll return a positive value, and read then gives 0.
    int r = ::poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(out.get(), chunk, sizeof chunk);
      if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      if (n == 0) break;
      if (n > 0) {
        // A read can end in the middle of a line. After "ab\ncd" the line "ab" is handled and "cd"
        // waits for the next chunk.
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
          handle_stdout_line(ctx, std::string_view(buf).substr(start, nl - start));
        buf.erase(0, start);
      }
    }
    // A helper of the worker's group can hold the pipe open after the worker has gone; without
    // this the run would stay "running" for ever.
    auto now = clock::now();
    if (now - last_check >= std::chrono::seconds(1)) {
      last_check = now;
      // The grace period starts when the exit is first noticed. The group is killed once; the loop
      // itself ends when the pipe closes.
      if (!exited_at) {
        if (ctx.worker->exited()) exited_at = now;
      } else if (!killed_helpers && now - *exited_at >= ctx.helper_grace) {
        killed_helpers = true;
        // The group outlives its leader while a member lives, so its id is not reused meanwhile.
        if (ctx.pid > 0) ::kill(-ctx.pid, SIGKILL);
      }
    }
  }
  // The last line may lack its newline.
  if (!buf.empty()) handle_stdout_line(ctx, buf);
  // Closed before the wait, so a worker that is still writing gets an error instead of blocking on
  // a full pipe that nobody reads.
  out.reset();
  finish_run(ctx);
}

namespace {
// The whole text is one floating-point number: a sign, digits with an optional fraction and
// exponent, or inf / infinity / nan in any case.
bool is_float_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto lower = [](std::string_view t) {
    std::string o(t);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::string l = lower(s);
  if (l == "inf" || l == "infinity" || l == "nan") return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}
}  // namespace

// Drops blank lines and bare progress figures from stderr. "10%\r37%" is cut to "37%", what a
// terminal would show last, and is then dropped as a number.
std::optional<std::string> passing_stderr_line(std::string_view raw) {
  std::string text = sanitize_utf8(raw);
  std::string_view trimmed = trim_unicode(text);
  // Only trailing space is cut, so the indentation of a traceback survives. This also removes a
  // final carriage return, which would otherwise make the next step erase the whole line.
  text.resize(trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
  if (auto cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  if (text.empty()) return std::nullopt;
  std::string_view number = text;
  while (number.ends_with('%')) number.remove_suffix(1);
  if (is_float_text(number)) return std::nullopt;
  return text;
}

// Runs until the reader has no more lines. The shared pointers keep the log and the tail alive for
// as long as this thread needs them.
void read_training_stderr(std::shared_ptr<LogFile> log, std::shared_ptr<StderrTail> tail, Fd err) {
  LineReader reader(err.get());
  while (auto raw = reader.next()) {
    auto line = passing_stderr_line(*raw);
    if (!line) continue;
    log->append(*line);
    tail->push(std::move(*line));
  }
}

Status stop_training_job(Jobs& jobs, int64_t id) {
  std::lock_guard lock(jobs.mu);
  if (!jobs.running) return fail(AppError::message(i18n::translate("没有正在进行的训练")));
  // A start that holds the slot has no row yet: no id names it, and its folder is not known.
  if (jobs.running->run_id < 0 || jobs.running->run_id != id)
    return fail(AppError::message(i18n::translate("这个训练没有在进行")));
  int fd = ::open((jobs.running->dir / "STOP").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  ::close(fd);
  try {
    // The detached thread shares ownership of the worker, so it stays valid after finish_run
    // clears the slot. The default of 60 checks, one second apart, allows about a minute.
    std::thread(watch_stop_timeout, jobs.running->child, jobs.stop_checks, std::chrono::milliseconds(1000)).detach();
  } catch (const std::system_error& e) {
    return fail(AppError::io(e.what()));
  }
  return {};
}

void watch_stop_timeout(std::shared_ptr<Worker> worker, int checks, std::chrono::milliseconds interval) {
  for (int i = 0; i < checks; ++i) {
    std::this_thread::sleep_for(interval);
    if (worker->exited()) return;
  }
  // The worker may end just after the last check; terminate_locked does nothing to a child already
  // reaped.
  std::lock_guard lock(worker->mu);
  worker->terminate_locked();
}

// Every message is emitted as an event, but only a "finished" one with status "done" or "failed"
// notifies the user; stopped and interrupted runs stay quiet. Notifying has its own try block, so
// an exception there does not hold back the event.
void forward_train_event(lib::AppHandle& app, const std::string& project_path, int64_t run_id, const json& message) {
  try {
    if (message.is_object()) {
      const json* type = find_member(message, "type");
      const json* status = find_member(message, "status");
      if (type && type->is_string() && type->get<std::string>() == "finished" && status && status->is_string()) {
        const auto& s = status->get_ref<const std::string&>();
        if (s == "done") {
          app.notify(i18n::translate("Tagloom 训练完成"),
                     i18n::translate("可以去评估页看效果，或者用训好的模型预标注剩下的图"));
          app.request_attention();
        } else if (s == "failed") {
          app.notify(i18n::translate("Tagloom 训练失败"), i18n::translate("打开 Tagloom 的训练页看日志"));
          app.request_attention();
        }
      }
    }
  } catch (...) {
  }
  try {
    (void)app.emit("train-event", json{{"runId", run_id}, {"event", message}, {"project", project_path}});
  } catch (...) {
  }
}

}  // namespace tagloom::training
