// A package's database from someone else's computer, merged as the merge command does: copied
// privately, opened behind the untrusted-database guard, every record read and checked, and what
// passes written into a scratch project (one image the package may name by content, one with
// work of its own, and a new picture in the package folder). The package folder stays as it was,
// no private copy is left, and a merge that fails leaves the project as it was.
#include <algorithm>
#include <cstdint>
#include <fstream>

#include "fuzz_check.hpp"
#include "images/merge_copies.hpp"
#include "images/project_db.hpp"
#include "images/project_dir.hpp"
#include "packages/merge.hpp"
#include "packages/package_meta.hpp"
#include "support/fs_util.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

// The hashes the seeds' images carry, so they find the scratch project's images.
constexpr const char* kPlainHash = "00112233445566778899aabbccddeeff";
constexpr const char* kWorkedHash = "ffeeddccbbaa99887766554433221100";
// A 5 × 3 picture, for a package image the project does not have.
const unsigned char kNewPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0xd4, 0x54, 0x52, 0xaf, 0x00, 0x00, 0x00, 0x3b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x01, 0x30, 0x00, 0xcf, 0xff, 0x00, 0x00, 0x28, 0x50, 0x78, 0xa0, 0xc8, 0xf0, 0x18, 0x40, 0x68, 0x90, 0xb8, 0xe0, 0x08, 0x30, 0x00, 0x07, 0x2f, 0x57, 0x7f, 0xa7, 0xcf, 0xf7, 0x1f, 0x47, 0x6f, 0x97, 0xbf, 0xe7, 0x0f, 0x37, 0x00, 0x0e, 0x36, 0x5e, 0x86, 0xae, 0xd6, 0xfe, 0x26, 0x4e, 0x76, 0x9e, 0xc6, 0xee, 0x16, 0x3e, 0xd5, 0xa7, 0x14, 0x74, 0x99, 0x78, 0xe4, 0xdf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// Made once: reopened from a fresh copy for every input.
const fs::path& template_project() {
  static const fs::path folder = [] {
    auto parent = fuzz::scratch_root() / "template";
    fs::create_directories(parent);
    auto project = images::create_project_dir(parent, "proj", "detect");
    FUZZ_CHECK(project.has_value());
    {
      auto [lock, db] = (*project)->lock();
      FUZZ_CHECK(db.execute("INSERT INTO images (id, path, width, height, hash, created_at) VALUES "
                            "(1, 'images/a.png', 64, 48, ?1, 0), (2, 'images/b.png', 64, 48, ?2, 0)",
                            std::string(kPlainHash), std::string(kWorkedHash)).has_value());
      FUZZ_CHECK(db.execute("INSERT INTO labels (id, name, color) VALUES (1, 'cat', '#ff0000')").has_value());
      FUZZ_CHECK(db.execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                            "VALUES (2, 1, 'bbox', '[1,1,5,5]', 1, 2000000000)").has_value());
    }
    return (*project)->folder;
  }();
  return folder;
}

// What a merge may change in the project, as one text.
std::string project_state(state::Project& project) {
  auto [lock, db] = project.lock();
  auto text = db.query_value<std::string>(
      "SELECT coalesce((SELECT group_concat(id || ':' || path || ':' || status || ':' || hash, ';') FROM images), '') || '|' ||"
      " coalesce((SELECT group_concat(id || ':' || image_id || ':' || coalesce(label_id, '-') || ':' || type || ':' ||"
      " data_json, ';') FROM annotations), '') || '|' ||"
      " coalesce((SELECT group_concat(id || ':' || name, ';') FROM labels), '') || '|' ||"
      " coalesce((SELECT group_concat(dir || ':' || coalesce(merged_at, '-'), ';') FROM packages), '')");
  FUZZ_CHECK(text.has_value());
  return *text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path run = fuzz::fresh_dir("run");
  const fs::path proj = run / "proj", pkg = run / "pkg";
  // The fuzzer's time-out alarm can interrupt the copy, which the library does not take up again.
  for (std::error_code ec;; ec.clear()) {
    fs::remove_all(proj, ec);
    fs::copy(template_project(), proj, fs::copy_options::recursive, ec);
    if (!ec) break;
    FUZZ_CHECK(ec == std::errc::interrupted);
  }
  fs::create_directories(pkg);
  auto meta = images::write_project_meta({images::kFormatVersion, "pkg", "detect", 0});
  FUZZ_CHECK(meta.has_value());
  write_bytes(pkg / images::kProjectFile, *meta);
  packages::PackageMeta pmeta;
  pmeta.source = proj.string();
  pmeta.created_at = 1000;
  pmeta.map = {{1, 1}, {2, 2}};
  write_bytes(pkg / packages::kPackageFile, packages::write_package_meta(pmeta));
  write_bytes(pkg / images::kDatabaseFile, bytes);
  write_bytes(pkg / "new.png", std::string_view(reinterpret_cast<const char*>(kNewPng), sizeof kNewPng));
  const auto pkg_names = names_in(pkg);

  auto project = images::load_project(proj);
  FUZZ_CHECK(project.has_value());
  {
    // The merge looks for the package among the project's own.
    auto [lock, db] = (*project)->lock();
    FUZZ_CHECK(db.execute("INSERT INTO packages (name, dir, images, created_at) VALUES ('p', ?1, 2, 1000)",
                          pkg.string()).has_value());
  }
  const std::string before = project_state(**project);
  auto merged = packages::merge_package_dir(**project, packages::MergeOptions{pkg.string(), false, true});
  if (merged) {
    FUZZ_CHECK(merged->updated + merged->unchanged + merged->added + merged->missing + merged->conflicts.size() +
                   merged->skipped.size() <= 1'000'000);
    for (const auto& s : merged->skipped) FUZZ_CHECK(!s.reason.empty());
  } else {
    FUZZ_CHECK(!merged.error().cause.empty());
    FUZZ_CHECK(project_state(**project) == before);
  }
  // Nothing was written into the package folder, and its database is as it came.
  FUZZ_CHECK(names_in(pkg) == pkg_names);
  auto back = read_file(pkg / images::kDatabaseFile);
  FUZZ_CHECK(back && *back == bytes);
  // The private copy went with the merge.
  const fs::path copies = proj / images::kMergeCopiesDir;
  FUZZ_CHECK(!fs::exists(copies) || fs::is_empty(copies));
  {
    auto [lock, db] = (*project)->lock();
    auto check = db.query_value<std::string>("PRAGMA quick_check");
    FUZZ_CHECK(check && *check == "ok");
  }
  return 0;
}
