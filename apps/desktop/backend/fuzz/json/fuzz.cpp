// The strict JSON reader: what it accepts writes out and reads back as the same value.
#include <cstdint>

#include "fuzz_check.hpp"
#include "support/json_strict.hpp"

using namespace tagloom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ordered = parse_json_strict(text);
  auto sorted = parse_sorted_json_strict(text);
  // Both readers take the same texts.
  FUZZ_CHECK(ordered.has_value() == sorted.has_value());
  if (!ordered) {
    FUZZ_CHECK(!ordered.error().cause.empty());
    return 0;
  }
  FUZZ_CHECK(json_depth_within(*ordered));
  std::string once = dump_json(*ordered);
  auto again = parse_json_strict(once);
  FUZZ_CHECK(again.has_value());
  // Text that was valid UTF-8 comes back whole; numbers keep their value.
  FUZZ_CHECK(dump_json(*again) == once);
  FUZZ_CHECK(dump_json(*parse_sorted_json_strict(dump_json(*sorted))) == dump_json(*sorted));
  return 0;
}
