#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/json_strict.hpp"

namespace tagloom::runtime {
using tagloom::json;

struct CachedCheck {
  std::string interpreter;
  json result;
};

// Per-user folders, the worker folder, the cached environment check and the install state.
struct Runtime {
  static constexpr const char* kTypeName = "tloom_lib::runtime::Runtime";
  std::filesystem::path roaming_dir;
  std::filesystem::path local_dir;
  std::filesystem::path worker_dir;

  std::mutex mu;
  std::optional<CachedCheck> cached_check;
  bool installing = false;

  void clear_cached_check() {
    std::lock_guard lock(mu);
    cached_check.reset();
  }
};

}  // namespace tagloom::runtime
