// Archive extraction (ZIP and gzip-compressed tar): whatever the archive, only the destination is
// written, and a success leaves the wanted entry's bytes there and nothing else.
#include <cstdint>

#include "fuzz_check.hpp"
#include "runtime/archive.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fs::path dir = fuzz::fresh_dir("archive");
  fs::path dest = dir / "out" / "uv";
  fs::create_directories(dest.parent_path());
  bool gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  auto r = gz ? runtime::extract_tar_gz_entry(bytes, "uv", dest) : runtime::extract_zip_entry(bytes, "uv", dest);
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    ++files;
    FUZZ_CHECK(e.path() == dest);  // nothing from the archive lands beside it, no temporary stays
  }
  if (r) {
    FUZZ_CHECK(*r == dest && files == 1);
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(dest)));
  } else {
    FUZZ_CHECK(files == 0);
  }
  return 0;
}
