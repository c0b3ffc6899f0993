#pragma once
#include "build_paths.hpp"
// A private Python environment made of the fake worker in testing/: an interpreter wrapper
// around Debian's python3, stub packages, and fake uv / nvidia-smi that record their arguments.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fs_util.hpp"
#include "support/json_strict.hpp"

namespace tagloom::testkit {

inline const std::filesystem::path kTestingDir = TAGLOOM_TESTING_DIR;
// The system interpreter: the one first on PATH here may be a version manager's shim.
inline constexpr const char* kSystemPython = "/usr/bin/python3";
// How long a test lets the real worker train its small model before it counts as hung: a minute on
// a quiet machine, several on two cores shared with the rest of the suites.
inline constexpr std::chrono::seconds kTrainingLimit{900};

// Sets an environment variable for the object's life, then restores the old value.
class EnvVar {
 public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// `dir`/python3: the system interpreter under the name the settings' "python" takes, for tests
// that run the real worker.
inline std::filesystem::path system_python_in(const std::filesystem::path& dir) {
  const auto p = dir / "python3";
  write_text(p, std::string("#!/bin/sh\nexec ") + kSystemPython + " \"$@\"\n", 0755);
  return p;
}

inline std::vector<json> read_json_lines(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(json::parse(l));
  return out;
}

class FakeRuntime {
 public:
  FakeRuntime()
      : home_("HOME", (dir_ / "home").string()),
        path_("PATH", (dir_ / "tools").string() + ":/usr/bin:/bin"),
        record_("TLOOM_FAKE_RECORD", (dir_ / "record.jsonl").string()),
        serve_log_("TLOOM_FAKE_SERVE_LOG", (dir_ / "serve.jsonl").string()),
        scenario_("TLOOM_FAKE_SCENARIO", std::nullopt),
        cuda_("TLOOM_FAKE_CUDA_DEVICE", std::nullopt) {
    rt.roaming_dir = dir_ / "roaming";
    rt.local_dir = dir_ / "local";
    rt.worker_dir = kTestingDir / "worker";
    std::filesystem::create_directories(dir_ / "tools");
    std::filesystem::create_directories(site());
  }

  runtime::Runtime rt;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path site() const { return dir_ / "site"; }
  std::filesystem::path tools() const { return dir_ / "tools"; }
  std::filesystem::path managed_python() const { return rt.local_dir / "env/bin/python"; }

  // An interpreter at `at` (the managed place by default) that finds the fake worker and the
  // site folder; what the program put into PYTHONPATH is handed on for the worker's record.
  std::filesystem::path install_python(std::optional<std::filesystem::path> at = std::nullopt) {
    auto p = at.value_or(managed_python());
    write_text(p,
               "#!/bin/sh\n"
               "export TLOOM_FAKE_PYTHONPATH_SET=\"${PYTHONPATH+1}\"\n"
               "export TLOOM_FAKE_ORIG_PYTHONPATH=\"${PYTHONPATH-}\"\n"
               "export PYTHONPATH=\"" + (kTestingDir / "worker").string() + ":" + site().string() + "\"\n"
               "export PYTHONDONTWRITEBYTECODE=1\n"
               "exec " + std::string(kSystemPython) + " -S \"$@\"\n",
               0755);
    return p;
  }

  void add_stub(const std::string& module) {
    std::filesystem::copy(kTestingDir / "stubs" / module, site() / module,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  // Copies testing/bin/<name> into `folder` (the tools folder on PATH by default) with its config.
  std::filesystem::path install_tool(const std::string& name, const json& conf = json::object(),
                                     std::optional<std::filesystem::path> folder = std::nullopt) {
    auto dest = folder.value_or(tools()) / name;
    std::filesystem::create_directories(dest.parent_path());
    std::filesystem::copy_file(kTestingDir / "bin" / name, dest, std::filesystem::copy_options::overwrite_existing);
    ::chmod(dest.c_str(), 0755);
    write_text(dest.string() + ".json", conf.dump());
    return dest;
  }

  static std::vector<json> calls(const std::filesystem::path& tool) {
    return read_json_lines(tool.string() + ".calls.jsonl");
  }

  // The worker's behaviour per job ({"check": [steps], "*": [steps]}).
  void scenario(const json& spec) {
    write_text(dir_ / "scenario.json", spec.dump());
    ::setenv("TLOOM_FAKE_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  }

  std::vector<json> records() const { return read_json_lines(dir_ / "record.jsonl"); }
  // The predictor's requests as it read them: {"pid", "n", "raw"} per line.
  std::vector<json> serve_requests() const { return read_json_lines(dir_ / "serve.jsonl"); }

 private:
  TempDir dir_;
  EnvVar home_, path_, record_, serve_log_, scenario_, cuda_;
};

}  // namespace tagloom::testkit
