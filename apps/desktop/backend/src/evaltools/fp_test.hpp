#pragma once
#include <mutex>

namespace tagloom::evaltools {
// The running false-positive test and the stdin that stops it.
struct FpTest {
  static constexpr const char* kTypeName = "tloom_lib::evaltools::FpTest";
  std::mutex mu;
};
}  // namespace tagloom::evaltools
