// Package metadata and merge options: package.json comes from another computer. What reads
// writes back to the same bytes and reads again as the same record.
#include <cstdint>

#include "fuzz_check.hpp"
#include "packages/merge.hpp"
#include "packages/package_meta.hpp"

using namespace tagloom;
using namespace tagloom::packages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = read_package_meta(text)) {
    std::string once = write_package_meta(*meta);
    auto again = read_package_meta(once);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->source == meta->source && again->assignee == meta->assignee &&
               again->created_at == meta->created_at && again->map == meta->map &&
               again->tagloom_package == meta->tagloom_package);
    FUZZ_CHECK(write_package_meta(*again) == once);
  }
  if (auto v = parse_json_strict(text)) {
    auto o = read_merge_options(*v);
    if (!o) FUZZ_CHECK(!o.error().empty());
  }
  return 0;
}
