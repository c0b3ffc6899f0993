#include "dataset_export/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "dataset_export/layouts.hpp"
#include "dataset_export/names.hpp"
#include "dataset_export/text.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"

namespace tagloom::dataset_export {

namespace fs = std::filesystem;

namespace detail {

Status make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(AppError::io_code(ec));
  return {};
}

// A fresh dataset folder is filled once: O_EXCL keeps one export from replacing its own files,
// and thousands of label files are not worth an fsync each.
Status write_new_file(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(AppError::io_errno(errno));
  return {};
}

Status place_and_label(WriteJob& job, size_t n, const std::function<Status(size_t)>& place,
                       const std::function<Status(size_t)>& label, const std::function<void(size_t)>& unlabel) {
  if (n == 0) return {};
  // Steps numbered as the single loop ran them: picture i is 2i, label i is 2i + 1. A side skips a
  // step only once an earlier one has failed, so every step before the first failure has run.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_failed{kNone};
  auto failed_at = [&first_failed](size_t step) {
    size_t cur = first_failed.load();
    while (step < cur && !first_failed.compare_exchange_weak(cur, step)) {
    }
  };
  // Labels written so far, with kFinished set once the label side has stopped.
  constexpr uint64_t kFinished = uint64_t(1) << 63;
  std::atomic<uint64_t> labelled{0};
  Status label_error;
  std::exception_ptr label_thrown;

  auto label_side = [&] {
    size_t i = 0;
    try {
      for (; i < n && 2 * i + 1 < first_failed.load(std::memory_order_acquire); ++i) {
        Status st = label(i);
        if (!st) {
          label_error = std::move(st);
          failed_at(2 * i + 1);
          break;
        }
        labelled.store(i + 1, std::memory_order_release);
        // a wake-up per label costs the label side more than progress in steps of 64 is worth
        if ((i + 1) % 64 == 0) labelled.notify_one();
      }
    } catch (...) {
      label_thrown = std::current_exception();
      failed_at(2 * i + 1);
    }
    labelled.fetch_or(kFinished, std::memory_order_release);
    labelled.notify_one();
  };
  std::thread worker;
  try {
    worker = std::thread(label_side);
  } catch (const std::system_error&) {
    // No thread to be had: the single loop, as before.
    for (size_t i = 0; i < n; ++i) {
      TRY(place(i));
      TRY(label(i));
      job.report();
    }
    return {};
  }

  auto& placed_files = job.result->placed_files;
  const size_t placed_before = placed_files.size();
  size_t placed = 0, reported = 0;
  Status place_error;
  std::exception_ptr place_thrown;
  // Progress stays on the calling thread, in order, as each image has both its files.
  auto report_upto = [&](uint64_t labels) {
    size_t complete = std::min<size_t>(placed, static_cast<size_t>(labels & ~kFinished));
    for (; reported < complete; ++reported) job.report();
  };
  try {
    for (size_t i = 0; i < n && 2 * i < first_failed.load(std::memory_order_acquire); ++i) {
      Status st = place(i);
      if (!st) {
        place_error = std::move(st);
        failed_at(2 * i);
        break;
      }
      placed = i + 1;
      report_upto(labelled.load(std::memory_order_acquire));
    }
    for (;;) {
      uint64_t l = labelled.load(std::memory_order_acquire);
      report_upto(l);
      if (l & kFinished) break;
      labelled.wait(l, std::memory_order_acquire);
    }
  } catch (...) {
    place_thrown = std::current_exception();
    failed_at(2 * placed);
  }
  worker.join();

  size_t failed = first_failed.load();
  if (failed == kNone) return {};
  // Take back what the other side did past the failing step, so the folder ends as it did when
  // one loop stopped there.
  size_t keep_pictures = std::min(placed, (failed + 1) / 2);
  for (size_t i = placed_before + keep_pictures; i < placed_files.size(); ++i) {
    std::error_code ec;
    fs::remove(placed_files[i].path, ec);
  }
  placed_files.resize(placed_before + keep_pictures);
  size_t labels = static_cast<size_t>(labelled.load() & ~kFinished);
  if (unlabel)
    for (size_t i = failed / 2; i < labels; ++i) unlabel(i);

  if (failed % 2 == 0) {
    if (place_thrown) std::rethrow_exception(place_thrown);
    return place_error;
  }
  if (label_thrown) std::rethrow_exception(label_thrown);
  return label_error;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace detail

std::string_view export_split_name(std::string_view split) {
  if (split == "val") return "val";
  if (split == "test") return "test";
  return "train";
}

std::vector<std::string> used_splits(const std::vector<ExportImage>& images) {
  bool seen[3] = {false, false, false};
  for (auto& im : images) {
    auto s = export_split_name(im.split);
    seen[s == "train" ? 0 : s == "val" ? 1 : 2] = true;
  }
  std::vector<std::string> out;
  static constexpr const char* kNames[3] = {"train", "val", "test"};
  for (int i = 0; i < 3; ++i)
    if (seen[i]) out.emplace_back(kNames[i]);
  return out;
}

Status place_image_file(const fs::path& source, const fs::path& destination, int64_t image_id, bool copy,
                        std::vector<PlacedFile>& placed) {
  std::error_code ec;
  bool done = false;
  if (!copy) {
    fs::create_hard_link(source, destination, ec);
    done = !ec;
  }
  if (!done) {
    ec.clear();
    // copy_options::none refuses an existing destination.
    fs::copy_file(source, destination, fs::copy_options::none, ec);
    if (ec)
      return fail(AppError::message(
          i18n::fill(i18n::translate("复制图片失败 {path}：{e}"),
                     {{"path", path_text(source)}, {"e", AppError::io_code(ec).cause}})));
  }
  placed.push_back({destination, image_id});
  return {};
}

std::vector<uint32_t> keypoint_flip_index(const std::vector<std::string>& names) {
  static const std::pair<std::string_view, std::string_view> kPairs[] = {
      {"左", "右"}, {"left", "right"}, {"l_", "r_"}, {"_l", "_r"}};
  std::vector<std::string> lower;
  lower.reserve(names.size());
  for (auto& n : names) lower.push_back(unicode_lower(n));
  std::vector<uint32_t> out;
  out.reserve(names.size());
  for (size_t i = 0; i < lower.size(); ++i) {
    const std::string& a = lower[i];
    std::string partner = a;
    for (auto [p, q] : kPairs) {
      if (auto at = a.find(p); at != std::string::npos) {
        partner = a.substr(0, at) + std::string(q) + a.substr(at + p.size());
        break;
      }
      if (auto at = a.find(q); at != std::string::npos) {
        partner = a.substr(0, at) + std::string(p) + a.substr(at + q.size());
        break;
      }
    }
    uint32_t found = static_cast<uint32_t>(i);
    for (size_t j = 0; j < lower.size(); ++j) {
      if (lower[j] == partner) {
        found = static_cast<uint32_t>(j);
        break;
      }
    }
    out.push_back(found);
  }
  return out;
}

std::string yolo_polygon_points(const std::vector<double>& points, double width, double height) {
  std::string out;
  for (size_t i = 0; i + 1 < points.size(); i += 2) {
    if (i) out += ' ';
    out += fixed6(points[i] / width);
    out += ' ';
    out += fixed6(points[i + 1] / height);
  }
  return out;
}

namespace {
std::string yolo_box_fields(const std::array<double, 4>& b, double width, double height) {
  return fixed6((b[0] + b[2] * 0.5) / width) + " " + fixed6((b[1] + b[3] * 0.5) / height) + " " +
         fixed6(b[2] / width) + " " + fixed6(b[3] / height);
}
}  // namespace

std::string yolo_pose_line(uint32_t cls, const std::array<double, 4>& box, const std::vector<double>& points,
                           double width, double height, size_t k) {
  std::string line = std::to_string(cls) + " " + yolo_box_fields(box, width, height);
  for (size_t i = 0; i < k; ++i) {
    if (points.size() >= 3 * i + 3 && points[3 * i + 2] > 0) {
      line += ' ';
      line += fixed6(points[3 * i] / width);
      line += ' ';
      line += fixed6(points[3 * i + 1] / height);
      line += ' ';
      line += fixed0(points[3 * i + 2]);
    } else {
      line += " 0.000000 0.000000 0";
    }
  }
  return line;
}

std::array<double, 4> polygon_bbox(const std::vector<double>& points) {
  double minx = std::numeric_limits<double>::infinity(), miny = minx;
  double maxx = -minx, maxy = -minx;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i % 2 == 0) {
      minx = std::min(minx, points[i]);
      maxx = std::max(maxx, points[i]);
    } else {
      miny = std::min(miny, points[i]);
      maxy = std::max(maxy, points[i]);
    }
  }
  if (points.size() < 2) return {0, 0, 0, 0};
  return {minx, miny, maxx - minx, maxy - miny};
}

double polygon_area(const std::vector<double>& points) {
  size_t n = points.size() / 2;
  if (n < 1) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t j = i + 1 == n ? 0 : i + 1;
    sum += points[2 * i] * points[2 * j + 1] - points[2 * j] * points[2 * i + 1];
  }
  return std::abs(sum) * 0.5;
}

namespace detail {

Status write_yolo(WriteJob& job) {
  for (auto& s : job.splits) {
    TRY(make_dirs(job.out / "images" / s));
    TRY(make_dirs(job.out / "labels" / s));
  }
  enum class Mode { Detect, Segment, Pose };
  Mode mode = job.pose ? Mode::Pose : job.result->polys > 0 ? Mode::Segment : Mode::Detect;
  size_t k = job.tmpl.points.size();

  const auto& images = *job.images;
  auto label_path = [&](size_t i) {
    const ExportImage& im = images[i];
    return job.out / "labels" / export_split_name(im.split) / (file_stem(im.file_name) + ".txt");
  };
  auto place = [&](size_t i) {
    const ExportImage& im = images[i];
    return place_image_file(im.source_path, job.out / "images" / export_split_name(im.split) / im.file_name,
                            im.image_id, job.copy, job.result->placed_files);
  };
  auto label = [&](size_t i) {
    const ExportImage& im = images[i];
    double w = im.width, h = im.height;
    std::vector<std::string> lines;
    switch (mode) {
      case Mode::Detect:
        for (auto& b : im.boxes) lines.push_back(std::to_string(b.cls) + " " + yolo_box_fields({b.x, b.y, b.w, b.h}, w, h));
        break;
      case Mode::Segment:
        for (auto& p : im.polygons) lines.push_back(std::to_string(p.cls) + " " + yolo_polygon_points(p.points, w, h));
        for (auto& b : im.boxes) {
          std::vector<double> corners = {b.x, b.y, b.x + b.w, b.y, b.x + b.w, b.y + b.h, b.x, b.y + b.h};
          lines.push_back(std::to_string(b.cls) + " " + yolo_polygon_points(corners, w, h));
        }
        break;
      case Mode::Pose:
        for (auto& o : im.keypoint_objects) lines.push_back(yolo_pose_line(o.cls, o.box, o.points, w, h, k));
        for (auto& b : im.boxes) lines.push_back(yolo_pose_line(b.cls, {b.x, b.y, b.w, b.h}, {}, w, h, k));
        break;
    }
    return write_new_file(label_path(i), joined_lines(lines));
  };
  auto unlabel = [&](size_t i) {
    std::error_code ec;
    fs::remove(label_path(i), ec);
  };
  TRY(place_and_label(job, images.size(), place, label, unlabel));

  std::string yaml = "# 由 tloom 导出\npath: .\n";
  for (auto& s : job.splits) yaml += s + ": images/" + s + "\n";
  if (job.pose) {
    yaml += "kpt_shape: [" + std::to_string(k) + ", 3]\n";
    std::string flips;
    for (auto f : keypoint_flip_index(job.tmpl.points)) {
      if (!flips.empty()) flips += ", ";
      flips += std::to_string(f);
    }
    yaml += "flip_idx: [" + flips + "]\n";
    std::string order;
    for (size_t i = 0; i < k; ++i) {
      if (i) order += "，";
      order += std::to_string(i) + "=" + job.tmpl.points[i];
    }
    yaml += "# 关键点顺序：" + order + "\n";
  }
  yaml += "nc: " + std::to_string(job.classes->size()) + "\n";
  yaml += "names:\n";
  for (size_t i = 0; i < job.classes->size(); ++i)
    yaml += "  " + std::to_string(i) + ": '" + replace_char((*job.classes)[i], '\'', "''") + "'\n";
  TRY(write_new_file(job.out / "data.yaml", yaml));
  TRY(write_new_file(job.out / "classes.txt", joined_lines(*job.classes)));
  return {};
}

}  // namespace detail

Result<ExportResult> write_dataset(const WriterSource& source, const ExportOptions& options,
                                   std::vector<std::string> classes, std::vector<ExportImage> images,
                                   const Progress& progress) {
  ExportResult result;
  if (source.task == "classify") {
    bool any = std::any_of(images.begin(), images.end(), [](const ExportImage& im) { return im.tag_class.has_value(); });
    if (!any) return fail(AppError::message(i18n::translate("还没有给图片打类别标签")));
    std::erase_if(images, [](const ExportImage& im) { return !im.tag_class.has_value(); });
  }
  // Without a size there is nothing to normalise by; such a row is reported rather than written.
  std::erase_if(images, [&result](const ExportImage& im) {
    if (im.width != 0 && im.height != 0) return false;
    result.failures.push_back(i18n::fill(i18n::translate("图片尺寸为 0，已跳过：{name}"), {{"name", im.file_name}}));
    return true;
  });
  // Idempotent on a list already made unique; guards callers that built their own list.
  make_export_names_unique(images);

  fs::path out(options.out_dir);
  std::error_code ec;
  auto st = fs::status(out, ec);
  if (!ec && fs::exists(st)) {
    fs::directory_iterator it(out, ec);
    if (ec) return fail(AppError::io_code(ec));
    if (it != fs::directory_iterator())
      return fail(AppError::message(i18n::fill(i18n::translate("导出目录不为空：{path}"), {{"path", options.out_dir}})));
  }
  TRY(detail::make_dirs(out));

  result.out_dir = options.out_dir;
  result.classes = classes;
  result.images = images.size();
  for (auto& im : images) {
    result.boxes += im.boxes.size();
    result.polys += im.polygons.size();
    result.kpts += im.keypoint_objects.size();
    if (im.tag_class) ++result.tags;
    if (im.split == "val")
      ++result.val;
    else if (im.split == "test")
      ++result.test;
    else
      ++result.train;
  }

  detail::WriteJob job;
  job.out = out;
  job.copy = options.copy_files;
  job.pose = source.task == "pose";
  if (job.pose) {
    if (!source.load_template) return fail(AppError::message("keypoint template unavailable"));
    job.tmpl = TRY(source.load_template());
  }
  job.splits = used_splits(images);
  job.classes = &classes;
  job.images = &images;
  job.result = &result;
  job.progress = &progress;

  switch (options.format) {
    case Format::Yolo: TRY(detail::write_yolo(job)); break;
    case Format::Coco: TRY(detail::write_coco(job)); break;
    case Format::Voc: TRY(detail::write_voc(job)); break;
    case Format::Cls: TRY(detail::write_cls(job)); break;
  }
  return result;
}

}  // namespace tagloom::dataset_export
