#pragma once
// The four layouts; each runs inside write_dataset after the folder rule and the counts.
#include <filesystem>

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
// The class names joined with "\n".
std::string joined_lines(const std::vector<std::string>& lines);

Status write_yolo(WriteJob& job);
Status write_coco(WriteJob& job);
Status write_voc(WriteJob& job);
Status write_cls(WriteJob& job);

}  // namespace tagloom::dataset_export::detail
