#include "deploy/live.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "deploy/shared.hpp"
#include "i18n/translate.hpp"
#include "images/import.hpp"
#include "runtime/command_runner.hpp"
#include "runtime/worker.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"
#include "video/ffmpeg.hpp"

namespace tagloom::deploy {

namespace fs = std::filesystem;
using video::hide_user_info;

namespace {
// Ends the worker and whatever it started, and reaps it.
void kill_and_reap(LiveProcess& p) {
  p.child.kill_group(SIGKILL);
  (void)p.child.wait();
  p.in.reset();
}

std::string read_line_text(std::string raw) {
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  return is_valid_utf8(raw) ? std::move(raw) : sanitize_utf8(raw);
}

// A stdout message. The parser refuses bytes that are not UTF-8, so only a line it refuses is
// checked, and read again with U+FFFD: a frame is scanned once, not twice.
Result<json> parse_message(std::string raw) {
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  auto parsed = parse_json_strict(raw);
  if (parsed || is_valid_utf8(raw)) return parsed;
  return parse_json_strict(sanitize_utf8(raw));
}

// Where the first byte of [p, end) that is '"', '\\', a control byte or not ASCII is; `end` when
// none is. A block at a time without a branch a byte, so that the compiler can test it many bytes
// at once; only a block holding one is looked at byte by byte.
const char* first_special(const char* p, const char* end) {
  // Byte-wide all through: a wider flag would have the compiler widen every byte first.
  auto special = [](uint8_t c) -> uint8_t {
    return static_cast<uint8_t>((c < 0x20) | (c > 0x7e) | (c == '\\') | (c == '"'));
  };
  constexpr size_t kBlock = 64;
  for (; end - p >= static_cast<ptrdiff_t>(kBlock); p += kBlock) {
    uint8_t any = 0;
    for (size_t i = 0; i < kBlock; ++i) any |= special(static_cast<uint8_t>(p[i]));
    if (any) break;
  }
  for (; p < end; ++p)
    if (special(static_cast<uint8_t>(*p))) return p;
  return end;
}

// Whether a line can go on as a frame event's data as written, its `jpg` text unread: that value
// must be printable ASCII without an escape (base64 is), so the parser would take it as it stands,
// and the line without it must read strictly as a "frame" object. Then the text sent is exactly
// one the parsing way accepts. False for anything else, which takes that way.
bool is_plain_frame(std::string_view line) {
  static constexpr std::string_view kKey = "\"jpg\"";
  const size_t key = line.find(kKey);
  if (key == std::string_view::npos) return false;
  // The key found must not be inside a string of its own.
  bool in_string = false;
  for (size_t i = 0; i < key; ++i) {
    if (line[i] == '\\' && in_string) ++i;
    else if (line[i] == '"') in_string = !in_string;
  }
  if (in_string) return false;
  auto skip_space = [&](size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    return i;
  };
  size_t at = skip_space(key + kKey.size());
  if (at >= line.size() || line[at] != ':') return false;
  at = skip_space(at + 1);
  if (at >= line.size() || line[at] != '"') return false;
  const size_t begin = at + 1;
  // One pass finds the closing quote and checks every byte before it.
  const char* stop = first_special(line.data() + begin, line.data() + line.size());
  if (stop == line.data() + line.size() || *stop != '"') return false;
  const size_t end = static_cast<size_t>(stop - line.data());
  std::string rest;
  rest.reserve(begin + (line.size() - end));
  rest.append(line.substr(0, begin)).append(line.substr(end));
  auto parsed = parse_json_strict(rest);
  if (!parsed || !parsed->is_object()) return false;
  auto type = parsed->find("type");
  return type != parsed->end() && *type == "frame";
}

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  if (!p.empty()) fs::remove(p, ec);
}

// A worker's "error" message as shown: no password of the source in its texts.
json masked_error(json message, const std::string& source) {
  for (const char* key : {"msg", "trace"}) {
    auto it = message.find(key);
    if (it != message.end() && it->is_string()) *it = hide_user_info(it->get<std::string>(), source);
  }
  return message;
}

json snapshot_result(state::Project& project, LiveSession& session, const json& message) {
  std::string path;
  if (auto p = message.find("path"); p != message.end() && p->is_string()) path = p->get<std::string>();
  bool asked;
  {
    std::lock_guard lock(session.mu);
    asked = session.pending.erase(path) > 0;
  }
  // A path we did not ask for is none of ours to import or delete.
  if (!asked) return json{{"error", i18n::translate("截图失败")}};
  json result;
  if (auto e = message.find("error"); e != message.end()) {
    result = json{{"error", e->is_string() ? e->get<std::string>() : i18n::translate("截图失败")}};
  } else if (auto r = images::add_image_batch(project, {fs::path(path)}, true, {})) {
    result = json{{"added", r->added}, {"duplicated", r->duplicated}};
  } else {
    result = json{{"error", format_error(r.error())}};
  }
  remove_quietly(path);
  return result;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

Status write_command_locked(Live& live, const json& command) {
  if (!live.process) return fail(AppError::message(i18n::translate("实时验证没有在运行")));
  if (!live.process->in || !live.process->in.write_all(dump_json(command) + "\n"))
    return fail(AppError::message(i18n::translate("实时验证进程已退出")));
  return {};
}
}  // namespace

void emit_live(lib::AppHandle& app, std::string_view kind, json data) {
  json payload = json::object();
  payload["data"] = std::move(data);
  payload["kind"] = std::string(kind);
  (void)app.emit("live", payload);
}

std::string live_job_text(double conf, const std::string& source, const std::string& weights) {
  sorted_json j;
  j["conf"] = std::isfinite(conf) ? sorted_json(conf) : sorted_json(nullptr);  // sorted keys
  j["max_fps"] = 12;
  j["preview_width"] = 960;
  j["source"] = source;
  j["weights"] = weights;
  return dump_json(j);
}

void stop_live(Live& live) {
  std::lock_guard lock(live.mu);
  ++live.stops;
  auto p = std::move(live.process);
  if (!p) return;
  // A worker that has stopped reading stdin must not hold us here: the write end does not block.
  if (p->in) (void)p->in.write_all(kLiveStopLine);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill_and_reap(*p);
}

bool wait_for_live_readers(Live& live, std::chrono::milliseconds limit) {
  std::unique_lock lock(live.mu);
  return live.readers_cv.wait_for(lock, limit, [&] { return live.readers == 0; });
}

Status send_live_command(Live& live, const json& command) {
  std::lock_guard lock(live.mu);
  return write_command_locked(live, command);
}

Status live_conf(Live& live, double conf) {
  json c = json::object();
  c["cmd"] = "conf";
  c["value"] = number_or_null(conf);
  return send_live_command(live, c);
}

Status live_snapshot(Live& live, const fs::path& project_folder) {
  const fs::path dir = project_folder / ".cache" / "snapshots";
  const std::string stem = "现场_" + local_stamp();
  std::lock_guard lock(live.mu);
  if (!live.process) return fail(AppError::message(i18n::translate("实时验证没有在运行")));
  auto& session = *live.process->session;
  std::string path;
  {
    std::lock_guard slock(session.mu);
    // A second snapshot within the same second gets a name of its own instead of overwriting.
    for (int n = 1;; ++n) {
      path = path_text(dir / (stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".jpg"));
      std::error_code ec;
      if (!session.pending.contains(path) && !fs::exists(fs::path(path), ec)) break;
    }
    session.pending.insert(path);
  }
  json command = json::object();
  command["cmd"] = "snapshot";
  command["path"] = path;
  auto written = write_command_locked(live, command);
  if (!written) {
    std::lock_guard slock(session.mu);
    session.pending.erase(path);
  }
  return written;
}

void read_live_stderr(Fd err, std::shared_ptr<LiveSession> session) {
  LineReader reader(err.get());
  while (auto raw = reader.next()) {
    std::string line = read_line_text(std::move(*raw));
    std::lock_guard lock(session->mu);
    session->stderr_tail.push_back(std::move(line));
    if (session->stderr_tail.size() > kLiveStderrLines) session->stderr_tail.pop_front();
  }
  err.reset();
  std::lock_guard lock(session->mu);
  session->stderr_done = true;
  session->stderr_cv.notify_all();
}

void live_reader(Fd out, lib::AppHandle& app, std::shared_ptr<state::Project> project,
                 std::shared_ptr<LiveSession> session, std::shared_ptr<Live> live, fs::path job_file) {
  bool ended = false;
  // A frame is about 150 KB: a default 64 KB pipe would wake us several times for each. Where the
  // system refuses a bigger one, the default serves, only slower.
  (void)::fcntl(out.get(), F_SETPIPE_SZ, static_cast<int>(kLivePipeSize));
  LineReader reader(out.get(), kLivePipeSize);
  // Frames are most of the traffic and nearly all picture: they go on from the reader's buffer
  // as read, in pieces, never copied here.
  std::string_view raw;
  while (reader.next_view(raw)) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (is_plain_frame(raw)) {
      const std::string_view parts[] = {"{\"data\":", raw, ",\"kind\":\"frame\"}"};
      (void)app.emit_text_parts("live", parts);
      continue;
    }
    auto parsed = parse_message(std::string(raw));
    if (!parsed || !parsed->is_object()) continue;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string()) continue;
    std::string kind = type->get<std::string>();
    if (kind == "snapshot") {
      emit_live(app, kind, snapshot_result(*project, *session, *parsed));
      continue;
    }
    if (kind == "ended" || kind == "error") ended = true;
    emit_live(app, kind, kind == "error" ? masked_error(std::move(*parsed), session->source) : std::move(*parsed));
  }
  out.reset();
  if (live->before_reader_end) live->before_reader_end();

  std::string trace;
  {
    // A crash's traceback is written just before the end: give its reader a moment to finish.
    std::unique_lock lock(session->mu);
    session->stderr_cv.wait_for(lock, std::chrono::seconds(1), [&] { return session->stderr_done; });
    for (auto& l : session->stderr_tail) {
      if (&l != &session->stderr_tail.front()) trace += '\n';
      trace += l;
    }
  }
  if (!ended && !trim_unicode(trace).empty() && trace.find("Error") != std::string::npos) {
    trace = hide_user_info(trace, session->source);
    auto last = trace.rfind('\n');
    std::string last_line = last == std::string::npos ? trace : trace.substr(last + 1);
    emit_live(app, "error", json{{"msg", i18n::tr("实时验证意外退出：{e}", {{"e", last_line}})}, {"trace", trace}});
  }
  {
    // The file holds the camera's password; a newer session's own file is not ours to remove.
    std::lock_guard lock(live->mu);
    if (live->job_owner == session->id) remove_quietly(job_file);
  }
  emit_live(app, "stopped", json::object());
  std::lock_guard lock(live->mu);
  // The output has ended and with it the session: what the worker started goes too, whether or
  // not the worker itself is gone yet (a crashing one may still be on its way out).
  if (live->process && live->process->session == session) {
    kill_and_reap(*live->process);
    live->process.reset();
  }
  --live->readers;
  live->readers_cv.notify_all();
}

Status live_start(lib::AppHandle& app, std::shared_ptr<Live> live, std::shared_ptr<state::Project> project,
                  const runtime::Runtime& rt, int64_t run_id, const std::string& source_arg, double conf) {
  std::lock_guard start(live->start_mu);
  stop_live(*live);
  uint64_t stops_seen;
  {
    std::unique_lock lock(live->mu);
    stops_seen = live->stops;
    // The last events of an earlier session come before this start's reply, and its reader is
    // gone before a new live.json is written.
    ++live->starts_awaiting;
    live->readers_cv.wait_for(lock, std::chrono::seconds(2), [&] { return live->readers == 0; });
    --live->starts_awaiting;
  }
  const std::string source(trim_unicode(source_arg));
  if (source.empty()) return fail(AppError::message(i18n::translate("请填写 RTSP 地址或选择视频文件")));
  if (source.find("://") == std::string::npos) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(source), ec))
      return fail(AppError::message(i18n::tr("视频文件不存在：{source}", {{"source", source}})));
  }
  TRY(runtime::ensure_python_package(rt, "cv2", "opencv-python-headless", [&](const std::string& line) {
    emit_live(app, "log", json(hide_user_info(line, source)));
  }));
  const fs::path cache = project->folder / ".cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail(AppError::io_code(ec));
  auto weights = TRY(find_best_weights(*project, run_id));
  const fs::path job_file = cache / "live.json";

  auto session = std::make_shared<LiveSession>();
  session->source = source;
  {
    std::lock_guard lock(live->mu);
    if (live->stops != stops_seen) {
      // Stopped while preparing (an install takes minutes): no worker, and the panel hears so.
      emit_live(app, "stopped", json::object());
      return {};
    }
    session->id = ++live->sessions;
    live->job_owner = session->id;
  }
  TRY(write_file_atomic(job_file, live_job_text(conf, source, path_text(weights)), 0600));
  auto command = runtime::build_worker_command(rt, {"live", path_text(job_file)});
  if (!command) {
    remove_quietly(job_file);
    return fail(command.error());
  }
  command->in = Stdio::Pipe;
  command->out = Stdio::Pipe;
  command->err = Stdio::Pipe;
  auto child = Child::spawn(*command);
  if (!child) {
    remove_quietly(job_file);
    return fail(AppError::message(i18n::tr("无法启动实时验证：{e}", {{"e", child.error().cause}})));
  }
  Fd out = child->take_stdout(), err = child->take_stderr();
  auto process = std::make_unique<LiveProcess>(std::move(*child));
  process->in = process->child.take_stdin();
  if (process->in) ::fcntl(process->in.get(), F_SETFL, ::fcntl(process->in.get(), F_GETFL) | O_NONBLOCK);
  process->session = session;
  bool stopped;
  {
    std::lock_guard lock(live->mu);
    live->process = std::move(process);
    ++live->readers;
    stopped = live->stops != stops_seen;
  }
  std::thread(read_live_stderr, std::move(err), session).detach();
  std::thread(live_reader, std::move(out), std::ref(app), project, session, live, job_file).detach();
  // A stop that came while the worker was starting wins.
  if (stopped) stop_live(*live);
  return {};
}

}  // namespace tagloom::deploy
