#pragma once
#include <chrono>
#include <cstdint>

namespace tagloom {
// Whole seconds since the Unix epoch; 0 when the clock stands before 1970.
inline uint64_t unix_now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}
}  // namespace tagloom
