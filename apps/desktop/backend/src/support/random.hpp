#pragma once
#include <cstddef>
#include <string>

#include "support/error.hpp"

namespace tagloom {
// 2 × n lower-case hex digits from the operating system's generator. Fails rather than
// hand out predictable bytes when no generator can be read.
Result<std::string> random_hex(size_t n);
}  // namespace tagloom
