// The dataset readers (YOLO, COCO, VOC): the input is cut into the files of a dataset folder
// beside two small pictures, then read. What comes back names existing files only, with shapes
// whose numbers come in whole groups.
#include <cstdint>
#include <fstream>

#include "dataset_import/readers.hpp"
#include "fuzz_check.hpp"

using namespace tagloom;
using namespace tagloom::dataset_import;
namespace fs = std::filesystem;

namespace {

// A 1 × 1 PNG.
constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                                  0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                                  0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                                  0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The stream is a temporary, so it is flushed and closed by the end of the statement and a reader
// called next finds the whole file.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A refusal must say why. In a success, polygon points are x, y pairs, so 6 numbers pass and 7 do
// not, and keypoints come in threes. Skeleton pairs are indexes into the keypoint names, so with 3
// names the highest allowed is 2; without names they are not checked.
void check(const Result<ImportedDataset>& r) {
  if (!r) {
    FUZZ_CHECK(!r.error().cause.empty());
    return;
  }
  for (auto& img : r->images) {
    FUZZ_CHECK(fs::is_regular_file(img.path));
    for (auto& p : img.polygons) FUZZ_CHECK(p.points.size() % 2 == 0);
    for (auto& k : img.keypoint_objects) FUZZ_CHECK(k.points.size() % 3 == 0);
  }
  if (r->keypoint_names)
    for (auto& [a, b] : r->skeleton) FUZZ_CHECK(a < r->keypoint_names->size() && b < r->keypoint_names->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the layout and the task, so an empty input has nothing to run.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  fs::path root = fuzz::fresh_dir("dataset") / "ds";
  std::string_view png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  put(root / "images/train/a.png", png);
  put(root / "images/val/b.png", png);
  // Pieces are separated by a NUL: the first is the layout's main file, the others labels.
  std::vector<std::string_view> parts;
  // Always yields at least one piece: "ab", NUL, NUL, "c" gives "ab", "" and "c", and a NUL at the
  // very end adds an empty last piece.
  for (size_t at = 0;;) {
    size_t nul = in.find('\0', at);
    parts.push_back(in.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  // A piece the input lacks reads as empty, so short inputs still produce the files written
  // without a count check.
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view{}; };
  // The remainder picks the layout and bit 4 the task used at the end: byte 3 is YOLO with
  // "detect", byte 4 is COCO with "classify".
  switch (data[0] % 3) {
    case 0:
      put(root / "data.yaml", part(0));
      put(root / "labels/train/a.txt", part(1));
      put(root / "labels/val/b.txt", part(2));
      // Written only when a fourth piece exists, so the reader meets the folder both with and
      // without this file.
      if (parts.size() > 3) put(root / "classes.txt", part(3));
      check(read_yolo_dataset(root));
      break;
    case 1: {
      put(root / "annotations/instances_train.json", part(0));
      std::vector<fs::path> files = {root / "annotations/instances_train.json"};
      check(read_coco_dataset(root, files));
      break;
    }
    default: {
      put(root / "Annotations/a.xml", part(0));
      if (parts.size() > 1) put(root / "Annotations/b.xml", part(1));
      // b.xml is listed even when it was not written, so the reader also has to cope with a path
      // that does not exist.
      std::vector<fs::path> files = {root / "Annotations/a.xml", root / "Annotations/b.xml"};
      auto r = read_voc_dataset(root, files);
      // This reader's success may itself be empty; only a dataset that is really there is checked.
      if (r && *r) check(Result<ImportedDataset>(std::move(**r)));
      break;
    }
  }
  // The same folder goes in once more by its root alone, with no list of annotation files, and the
  // result must keep the same rules.
  check(read_dataset_folder(root, data[0] & 4 ? "classify" : "detect"));
  return 0;
}
