#pragma once
// The false-positive test: a run's model over a video or stream that should raise no alarm,
// counted by the worker's "fptest" job, stoppable from another command and at exit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "evaltools/worker_job.hpp"
#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

// The running test: its worker's stdin and process group, and whether a test holds the one slot.
struct FpTest {
  static constexpr const char* kTypeName = "tloom_lib::evaltools::FpTest";
  std::mutex mu;  // guards `busy` and `closing`
  bool busy = false;
  bool closing = false;  // the app is ending: no test starts any more
  StdinSlot slot;
};

struct FpConfig {
  int64_t run_id = 0;
  std::string source;
  double conf = 0;
  double fps = 2;
  double max_seconds = 0;
  uint32_t consecutive = 1;
  double cooldown = 10;
};

// The object with its camelCase keys, or the positional array of 3 to 7 elements.
std::expected<FpConfig, std::string> read_fp_config(const json& v);

// The compact job file: the config's values under the worker's keys, in byte order.
std::string fp_job_file_text(const FpConfig& config, const std::string& source, const std::string& weights,
                             const std::string& out);

// Keeps a "done" message as the result (a later one replaces it); emits every other message.
void on_fptest_message(std::optional<json>& kept, lib::AppHandle& app, const json& message);
// "fptest" with the message as payload; a failure to emit is dropped.
void emit_fptest(lib::AppHandle& app, const json& message);

// Checks the request, runs the worker's job to its end and returns the worker's "done" with `dir`.
// Stores the result, with the source masked or reduced to a file name, as the run's fptest.json.
// A second test while one runs is refused.
Result<json> run_fp_test(lib::AppHandle& app, state::Project& project, const runtime::Runtime& rt, FpTest& fp,
                         const FpConfig& config);

// Writes the stop line to the running test's worker; nothing when no test runs.
void stop_fp_test(FpTest& fp);

// At exit: no new test starts; the running one (also one whose worker is only starting) gets the
// stop line and up to `grace` for its output to end, then its worker's group is killed.
void stop_fp_test_at_exit(FpTest& fp, std::chrono::milliseconds grace);

}  // namespace tagloom::evaltools

#include "support/json_decode.hpp"

namespace tagloom::support {
template <>
struct ArgDecode<evaltools::FpConfig> {
  static std::expected<evaltools::FpConfig, std::string> decode(const json& v) { return evaltools::read_fp_config(v); }
};
}  // namespace tagloom::support
