#include "evaltools/fp_test.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <thread>

#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/stream_url.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "training/predict.hpp"
#include "training/runs.hpp"
#include "training/start.hpp"

namespace tagloom::evaltools {

using support::ArgDecode;
using support::decode_into;

namespace {
constexpr const char* kConfigName = "struct FpConfig";
constexpr std::array<const char*, 7> kFpKeys = {"runId", "source", "conf", "fps", "maxSeconds", "consecutive", "cooldown"};
constexpr size_t kRequired = 3;

std::expected<void, std::string> apply_fp_field(FpConfig& c, size_t field, const json& v) {
  switch (field) {
    case 0: return decode_into(c.run_id, v);
    case 1: return decode_into(c.source, v);
    case 2: return decode_into(c.conf, v);
    case 3: return decode_into(c.fps, v);
    case 4: return decode_into(c.max_seconds, v);
    case 5: return decode_into(c.consecutive, v);
    default: return decode_into(c.cooldown, v);
  }
}

// Frees the one test slot when the test ends, however it ends.
struct Reservation {
  FpTest& fp;
  ~Reservation() {
    std::lock_guard lock(fp.mu);
    fp.busy = false;
  }
};

sorted_json finite_or_null(double v) { return std::isfinite(v) ? sorted_json(v) : sorted_json(nullptr); }

// The stored copy: generic values keep their keys in byte order, nested objects too.
sorted_json sorted_copy(const json& j) { return sorted_json::parse(dump_json(j)); }
}  // namespace

std::expected<FpConfig, std::string> read_fp_config(const json& v) {
  return support::decode_record<FpConfig>(v, kFpKeys, kRequired, kConfigName, apply_fp_field);
}

std::string fp_job_file_text(const FpConfig& config, const std::string& source, const std::string& weights,
                             const std::string& out) {
  sorted_json j = sorted_json::object();
  j["conf"] = finite_or_null(config.conf);
  j["consecutive"] = config.consecutive;
  j["cooldown"] = finite_or_null(config.cooldown);
  j["fps"] = finite_or_null(config.fps);
  j["max_seconds"] = finite_or_null(config.max_seconds);
  j["out"] = out;
  j["source"] = source;
  j["weights"] = weights;
  return dump_json(j);
}

void emit_fptest(lib::AppHandle& app, const json& message) { (void)app.emit("fptest", message); }

void on_fptest_message(std::optional<json>& kept, lib::AppHandle& app, const json& message) {
  if (message.is_object()) {
    auto t = message.find("type");
    if (t != message.end() && t->is_string() && t->get<std::string>() == "done") {
      kept = message;
      return;
    }
  }
  emit_fptest(app, message);
}

Result<json> run_fp_test(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt, FpTest& fp,
                         const FpConfig& config) {
  std::string source(trim_unicode(config.source));
  if (source.empty()) return fail(AppError::message(i18n::translate("请选择视频文件或填写视频流地址")));
  bool stream = source.find("://") != std::string::npos;
  if (!stream) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return fail(AppError::message(i18n::translate("视频文件不存在")));
  }
  auto weights = TRY(training::find_run_weights(project, config.run_id));

  // The slot holds one worker's stdin: a second test could neither be stopped nor stop at exit.
  {
    std::lock_guard lock(fp.mu);
    if (fp.busy) return fail(AppError::message(i18n::translate("已经有误报测试在进行")));
    if (fp.closing) return fail(AppError::message(i18n::translate("误报测试没有返回结果")));
    fp.busy = true;
  }
  Reservation reservation{fp};

  auto folder = project.folder / ".cache" / "fptest" / training::timestamp_name();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::io_code(ec));
  auto job_path = folder / "config.json";
  // It may hold a camera's password: for the owner's eyes only, and gone once the job ends.
  TRY(write_file_atomic(job_path, fp_job_file_text(config, source, path_text(weights), path_text(folder)), 0600));

  std::optional<json> kept;
  auto ran = run_worker_job(
      rt, "fptest", path_text(job_path), [&](const json& m) { on_fptest_message(kept, app, m); }, &fp.slot);
  std::filesystem::remove(job_path, ec);
  if (!ran) return fail(ran.error());
  if (!kept) return fail(AppError::message(i18n::translate("误报测试没有返回结果")));

  json record = std::move(*kept);
  record["dir"] = path_text(folder);

  sorted_json stored = sorted_copy(record);
  stored["source"] = stream ? mask_stream_url(source) : path_text(std::filesystem::path(source).filename());
  stored["conf"] = finite_or_null(config.conf);
  stored["at"] = unix_now_secs();
  // A run deleted meanwhile, or one without a folder of its own, keeps nothing.
  if (auto run = training::find_run(project, config.run_id); run && run->folder)
    (void)write_file_atomic(*run->folder / "fptest.json", dump_json(stored));
  return record;
}

void stop_fp_test(FpTest& fp) { (void)fp.slot.write_line(R"({"cmd":"stop"})"); }

void stop_fp_test_at_exit(FpTest& fp, std::chrono::milliseconds grace) {
  auto busy = [&fp] {
    std::lock_guard lock(fp.mu);
    return fp.busy;
  };
  {
    std::lock_guard lock(fp.mu);
    fp.closing = true;
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  bool sent = false;
  while (std::chrono::steady_clock::now() < deadline) {
    bool running = fp.slot.occupied();
    if (running && !sent) {
      stop_fp_test(fp);
      sent = true;
    }
    // Done once the worker's output has ended, or when no test is under way at all (a test
    // that has reserved the slot may be starting its worker: that one is waited for).
    if (!running && (sent || !busy())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A stream test that ignored the line would go on reading the camera after we are gone.
  fp.slot.signal_group(SIGKILL);
}

}  // namespace tagloom::evaltools
