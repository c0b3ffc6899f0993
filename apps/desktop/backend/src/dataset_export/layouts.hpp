#pragma once
// The four layouts; each runs inside write_dataset after the folder rule and the counts.
#include <filesystem>
#include <functional>

#include "dataset_export/writer.hpp"

namespace tagloom::dataset_export::detail {

struct WriteJob {
  std::filesystem::path out;
  bool copy = false;
  bool pose = false;
  PointTemplate tmpl;  // pose projects only
  const std::vector<std::string>* classes = nullptr;
  const std::vector<ExportImage>* images = nullptr;
  std::vector<std::string> splits;  // used splits
  ExportResult* result = nullptr;
  const Progress* progress = nullptr;
  uint64_t done = 0;

  void report() {
    ++done;
    if (*progress) (*progress)(done, result->images);
  }
};

// Creates the folder with its parents.
Status make_dirs(const std::filesystem::path& p);
// Creates a new file with the bytes; an existing file is refused, never replaced.
Status write_new_file(const std::filesystem::path& p, std::string_view bytes);
// How place_and_label_each spreads its images: chunks of `chunk` images taken in turn by
// `workers` threads (the calling one included); 0 workers picks a few by the cores allowed.
struct Spread {
  size_t workers = 0;
  size_t chunk = 32;
};
// For images 0..n-1, place(i) (which fills in what it placed) and then label(i), where each touches
// only image i's own files, on a few threads at once. Ends as the loop "place 0, label 0, place 1,
// ..." would: each image reported in order on the calling thread once both are done, the error
// the first failing step gives, and no picture or label (removed by unlabel(i), when given) of a
// later step left behind.
Status place_and_label_each(WriteJob& job, size_t n, const std::function<Status(size_t, PlacedFile&)>& place,
                            const std::function<Status(size_t)>& label, const std::function<void(size_t)>& unlabel,
                            Spread spread = {});
// The picture itself: a hard link unless `copy`, else a copy; an existing file is never replaced.
Status place_picture(const std::filesystem::path& source, const std::filesystem::path& destination, bool copy);
// The class names joined with "\n".
std::string joined_lines(const std::vector<std::string>& lines);

Status write_yolo(WriteJob& job);
Status write_coco(WriteJob& job);
Status write_voc(WriteJob& job);
Status write_cls(WriteJob& job);

}  // namespace tagloom::dataset_export::detail
