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
// For images 0..n-1: place(i) on this thread and label(i) on a second one, since pictures and label
// files go to different folders. Ends as the loop "place 0, label 0, place 1, ..." would: each image
// reported once both are done, the error the first failing step gives, and no picture or label
// (removed by unlabel(i), when given) beyond that step left behind.
Status place_and_label(WriteJob& job, size_t n, const std::function<Status(size_t)>& place,
                       const std::function<Status(size_t)>& label, const std::function<void(size_t)>& unlabel);
// The class names joined with "\n".
std::string joined_lines(const std::vector<std::string>& lines);

Status write_yolo(WriteJob& job);
Status write_coco(WriteJob& job);
Status write_voc(WriteJob& job);
Status write_cls(WriteJob& job);

}  // namespace tagloom::dataset_export::detail
