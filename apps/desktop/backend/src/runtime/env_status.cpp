/*
 * Reports on the training environment: the graphics card, the matching wheel variant, and what the
 * worker's check says about the chosen interpreter. Collecting the status runs these steps in turn
 * and puts them into one JSON object, where a missing card, interpreter or uv becomes null and a
 * failed check becomes text. The last check result is kept in the Runtime under its mutex, keyed
 * by interpreter path; the mutex is not held while a child process runs.
 */
#include "runtime/env_status.hpp"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/locate.hpp"
#include "runtime/worker.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace tagloom::runtime {

json gpu_info_to_json(const GpuInfo& g) {
  json j = json::object();
  j["name"] = g.name;
  j["vramMb"] = g.vram_mb;
  j["driver"] = g.driver;
  j["cuda"] = g.cuda;
  return j;
}

std::string serialize_gpu_info(const GpuInfo& g) { return dump_json(gpu_info_to_json(g)); }

namespace {
// The whole text must be a number: "8x", an empty text and an overflow all give 0.
uint32_t read_u32_or_zero(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// from_chars does not take a leading plus, so one is removed first. Text such as "[N/A]" gives 0.
uint64_t read_u64_or_zero(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The lines are views, so the text must outlive them. A final line feed adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The last `n` lines that are not blank, untrimmed, joined with "\n".
std::string last_nonblank_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> kept;
  for (auto l : split_lines(text))
    if (!trim_unicode(l).empty()) kept.push_back(l);
  size_t from = kept.size() > n ? kept.size() - n : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}
}  // namespace

// Picks the wheel variant from a version text, comparing numbers rather than strings, so "12.10"
// ranks above "12.7". Examples: "13.0" gives cu130, "12.8" cu128, "12.7" cu126, "12.4" cu118 and
// "11.7" cpu. A missing or unreadable part counts as 0, so an empty text ends at cpu.
std::string cuda_wheel_variant(std::string_view cuda) {
  auto dot = cuda.find('.');
  uint32_t major = read_u32_or_zero(cuda.substr(0, dot));
  uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = cuda.substr(dot + 1);
    minor = read_u32_or_zero(rest.substr(0, rest.find('.')));
  }
  if (major > 12) return "cu130";
  if (major == 12 && minor > 7) return "cu128";
  if (major == 12 && minor >= 6) return "cu126";
  if (major == 12) return "cu118";
  if (major == 11 && minor >= 8) return "cu118";
  return "cpu";
}

// Only the first line is used, so with several cards the first one listed is reported. "Card A,
// 24564, 550.10" fills name, memory and driver; `cuda` stays for the caller to set.
std::optional<GpuInfo> parse_gpu_query(std::string_view query_out) {
  std::string text = sanitize_utf8(query_out);
  auto lines = split_lines(text);
  if (lines.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view line = lines.front();
  for (;;) {
    auto comma = line.find(',');
    parts.emplace_back(trim_unicode(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  GpuInfo g;
  g.name = parts[0];
  g.vram_mb = read_u64_or_zero(parts[1]);
  g.driver = parts[2];
  return g;
}

std::string parse_cuda_version(std::string_view banner_out) {
  std::string text = sanitize_utf8(banner_out);
  constexpr std::string_view kMark = "CUDA Version:";
  auto at = text.find(kMark);
  if (at == std::string::npos) return "";
  std::string_view rest = std::string_view(text).substr(at + kMark.size());
  // Ends the text at a second mark, if there is one. From "CUDA Version: 12.4   |" the result is
  // "12.4".
  rest = rest.substr(0, rest.find(kMark));
  rest = trim_unicode(rest);
  // The first word: up to the next white space (ASCII is all nvidia-smi prints around it).
  size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  return std::string(rest.substr(0, end));
}

// Two runs, because the CUDA version is read from the plain banner and not from the query. Each
// has the full limit, so the call may take about twice as long. The query has to finish
// successfully; the banner only has to run.
std::optional<GpuInfo> probe_gpu(std::chrono::milliseconds limit) {
  ProcessBuilder query("nvidia-smi", {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"});
  auto q = run_captured(query, limit);
  if (!q || q->timed_out || !q->status.success()) return std::nullopt;
  auto card = parse_gpu_query(q->out);
  if (!card) return std::nullopt;
  auto banner = run_captured(ProcessBuilder("nvidia-smi"), limit);
  if (!banner) return std::nullopt;
  // A banner that never finished is read as far as it came.
  card->cuda = parse_cuda_version(banner->out);
  return card;
}

Result<json> check_python_env(Runtime& rt, bool refresh, const EnvLimits& limits) {
  auto python = find_python(rt);
  if (!python) return fail(AppError::message(i18n::translate("还没有训练环境")));
  std::string key = sanitize_utf8(python->string());
  if (!refresh) {
    // The lock covers the lookup alone. A different interpreter path misses the cache, and so does
    // a refresh, which skips this block.
    std::lock_guard lock(rt.mu);
    if (rt.cached_check && rt.cached_check->interpreter == key) return rt.cached_check->result;
  }
  // A chosen path that is no program would otherwise surface as a bare "os error".
  auto not_python = [&](std::string_view why) {
    return fail(AppError::message(i18n::tr("这个路径不是可以运行的 Python：{path}（{why}）", {{"path", key}, {"why", why}})));
  };
  std::error_code ec;
  if (!std::filesystem::exists(*python, ec)) return not_python(i18n::translate("文件不存在"));
  if (!std::filesystem::is_regular_file(*python, ec) || ::access(python->c_str(), X_OK) != 0)
    return not_python(i18n::translate("不是可以执行的文件"));
  ProcessBuilder b = TRY(build_worker_command(rt, {"check"}));
  auto cap = run_captured(std::move(b), limits.check);
  // Io errors from the run are reported together with the path; other kinds pass through
  // unchanged.
  if (!cap && cap.error().kind == ErrorKind::Io) return not_python(cap.error().cause);
  if (!cap) return fail(cap.error());
  // The first JSON object whose type is "env" is the answer, whatever the exit status or a timeout
  // says; other output lines are passed over. Only such an answer is cached, so failures are
  // checked again next time.
  std::string out = sanitize_utf8(cap->out);
  for (auto line : split_lines(out)) {
    auto j = parse_json_strict(line);
    if (!j || !j->is_object()) continue;
    auto t = j->find("type");
    if (t == j->end() || !t->is_string() || t->get<std::string>() != "env") continue;
    std::lock_guard lock(rt.mu);
    rt.cached_check = CachedCheck{key, *j};
    return *j;
  }
  std::string tail = last_nonblank_lines(sanitize_utf8(cap->err), 6);
  // The note goes below the worker's own last lines, so a timeout does not hide what it printed.
  if (cap->timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.check).count();
    std::string note = "no answer within " + std::to_string(secs) + " s; the check was stopped";
    tail = tail.empty() ? note : tail + "\n" + note;
  }
  return fail(AppError::message(i18n::tr("训练环境检查失败：{e}", {{"e", tail}})));
}

json collect_env_status(Runtime& rt, bool refresh, const EnvLimits& limits) {
  auto gpu = probe_gpu(limits.gpu);
  std::string variant = gpu ? cuda_wheel_variant(gpu->cuda) : "cpu";
  auto settings = lib::load_settings(rt.roaming_dir);
  auto python = find_python(rt);
  json info = nullptr, error = nullptr;
  if (python) {
    auto r = check_python_env(rt, refresh, limits);
    if (r)
      info = std::move(*r);
    else
      error = format_error(r.error());
  }
  // A blank interpreter setting counts as not set.
  bool managed = !settings.python || trim_unicode(*settings.python).empty();
  // A check can succeed and still not be ready: its object needs a "torch" key and must have no
  // "error" key. Without an interpreter `info` is null, which gives false.
  bool ready = info.is_object() && info.contains("torch") && !info.contains("error");
  auto uv = find_uv(rt);
  bool installing;
  std::string env_dir;
  {
    // Held just long enough to copy the flag, which is shared through the Runtime.
    std::lock_guard lock(rt.mu);
    installing = rt.installing;
  }
  env_dir = sanitize_utf8((resolve_env_root(rt) / "env").string());

  json j = json::object();
  j["python"] = python ? json(sanitize_utf8(python->string())) : json(nullptr);
  j["managed"] = managed;
  j["ready"] = ready;
  j["info"] = info;
  j["gpu"] = gpu ? gpu_info_to_json(*gpu) : json(nullptr);
  j["variant"] = variant;
  j["uv"] = uv ? json(sanitize_utf8(uv->string())) : json(nullptr);
  j["installing"] = installing;
  j["error"] = error;
  j["settings"] = lib::settings_to_json(settings);
  j["envDir"] = env_dir;
  return j;
}

}  // namespace tagloom::runtime
