/*
 * Writes a selected list of images to disk as a dataset in one of four formats. write_dataset
 * filters the list, claims the output folder with a marker file, counts the shapes, runs the
 * layout for the format and finally removes the marker. The layouts hand their per-image work to
 * place_and_label_each, which spreads it over threads but leaves the files and the error a plain
 * loop would have left. The remaining functions turn shapes into label text and geometry for the
 * layouts.
 */
#include "dataset_export/writer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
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

// A folder that already exists is not an error.
Status make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(AppError::io_code(ec));
  return {};
}

// A fresh dataset folder is filled once: O_EXCL keeps one export from replacing its own files,
// and thousands of label files are not worth an fsync each. A file that could not be written
// whole is taken away again (O_EXCL made it ours), so no cut-short label stays behind.
Status write_new_file(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  size_t off = 0;
  int err = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset reached; an
  // interrupted call is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closing can report a write error that came late, so it counts as a failure too, but an earlier
  // error is kept in preference.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  ::unlink(p.c_str());
  return fail(AppError::io_errno(err));
}

namespace {

// Counts the cores this process may run on, which can be fewer than the machine has. If the mask
// cannot be read, one core is assumed.
size_t allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// The step that failed first in "picture 0, label 0, picture 1, ..." order and what it gave.
struct FirstFailure {
  // Steps are numbered 2 * i for the picture of image i and 2 * i + 1 for its label, so a smaller
  // number is earlier in the plain loop's order. kNone is larger than any real step, so nothing is
  // past it.
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::atomic<size_t> step{kNone};
  std::mutex m;
  Status error;
  std::exception_ptr thrown;

  // Only an earlier step replaces the stored failure, whichever thread comes first. If step 14
  // fails and then step 10, step 10 is reported; in the other order step 14 is ignored.
  void set(size_t at, Status st, std::exception_ptr ex) {
    std::lock_guard lock(m);
    if (at >= step.load()) return;
    error = std::move(st);
    thrown = std::move(ex);
    step.store(at, std::memory_order_release);
  }
  // A step past the first failure is not wanted any more.
  bool past(size_t at) const { return at > step.load(std::memory_order_acquire); }
};

}  // namespace

// Runs place and then label for each image on the calling thread and possibly helpers. Work past
// the first failure is undone at the end. If the picture of image 5 fails (step 10) while image 7
// is already complete, the picture and label of 7 (steps 14 and 15) are removed and images 0 to 4
// stay. Both callbacks must tolerate being called at once for different images; job.report runs on
// the calling thread only.
Status place_and_label_each(WriteJob& job, size_t n, const std::function<Status(size_t, PlacedFile&)>& place,
                            const std::function<Status(size_t)>& label, const std::function<void(size_t)>& unlabel,
                            Spread spread) {
  if (n == 0) return {};
  const size_t chunk = std::max<size_t>(1, spread.chunk);
  // Rounds up so a short last chunk counts: 10 images in chunks of 4 make 3 chunks, and more than
  // 3 workers would have nothing to do.
  const size_t chunks = (n + chunk - 1) / chunk;
  // Past four threads the folders' own locks are what the threads wait on.
  size_t workers = spread.workers ? spread.workers : std::min<size_t>(4, allowed_cores());
  workers = std::max<size_t>(1, std::min(workers, chunks));

  // One bit per finished step, so the final pass can tell a placed picture without a label from a
  // complete image.
  constexpr uint8_t kPlaced = 1, kLabelled = 2, kDone = kPlaced | kLabelled;
  std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[n]);
  for (size_t i = 0; i < n; ++i) state[i].store(0, std::memory_order_relaxed);
  // Sized up front and never resized, so each thread can fill its own image's slot without a lock.
  std::vector<PlacedFile> slots(n);
  std::atomic<size_t> next_chunk{0};
  FirstFailure failure;
  // Bumped as images complete (in batches) and as helpers stop, for the calling thread to wait on.
  std::atomic<uint64_t> events{0};
  std::atomic<size_t> helpers_left{0};

  // Turns a failed status and an exception alike into a recorded failure. An exception leaving a
  // helper's thread function would end the whole process.
  auto run_step = [&failure](size_t step, auto&& body) {
    try {
      Status st = body();
      if (st) return true;
      failure.set(step, std::move(st), nullptr);
    } catch (...) {
      failure.set(step, Status{}, std::current_exception());
    }
    return false;
  };
  // Takes chunks until none is left or every one left lies past a failure; `between` runs after
  // each image on the thread that did it.
  auto work = [&](auto&& between) {
    size_t completed = 0;
    for (;;) {
      // The shared counter gives each chunk to one thread, in ascending order.
      size_t begin = next_chunk.fetch_add(1) * chunk;
      if (begin >= n) return;
      for (size_t i = begin, end = std::min(n, begin + chunk); i < end; ++i) {
        // Returning is enough to stop: the rest of this chunk and every chunk still to be handed
        // out have higher steps. Threads on earlier images carry on, since one of those may yet
        // fail first.
        if (failure.past(2 * i)) return;
        if (!run_step(2 * i, [&] { return place(i, slots[i]); })) return;
        state[i].fetch_or(kPlaced, std::memory_order_release);
        if (failure.past(2 * i + 1)) return;
        if (!run_step(2 * i + 1, [&] { return label(i); })) return;
        state[i].fetch_or(kLabelled, std::memory_order_release);
        between(++completed);
      }
    }
  };

  size_t reported = 0;
  // Reports progress in image order by advancing over the unbroken run of complete images. With
  // images 0, 1 and 3 done it reports two, and image 3 waits for image 2.
  auto report_done = [&] {
    while (reported < n && state[reported].load(std::memory_order_acquire) == kDone) {
      job.report();
      ++reported;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t t = 1; t < workers; ++t) {
    // Counted before the thread starts, so a quick helper cannot lower the count first. If the
    // thread cannot be created, the handler takes the count back.
    helpers_left.fetch_add(1);
    try {
      threads.emplace_back([&] {
        work([&](size_t completed) {
          // a wake-up per image costs more than progress in steps of 64 is worth
          if (completed % 64 == 0) {
            events.fetch_add(1, std::memory_order_release);
            events.notify_one();
          }
        });
        // The count drops before the event is raised, so a caller woken by it sees that this
        // helper has stopped.
        helpers_left.fetch_sub(1, std::memory_order_release);
        events.fetch_add(1, std::memory_order_release);
        events.notify_one();
      });
    } catch (const std::system_error&) {
      helpers_left.fetch_sub(1);
      break;  // fewer threads then; the calling one alone still finishes the work
    }
  }
  try {
    work([&](size_t) { report_done(); });
    for (;;) {
      // The event number is read before the checks. An event raised after this read changes the
      // number, so the wait below returns at once and no wake-up is lost.
      uint64_t seen = events.load(std::memory_order_acquire);
      report_done();
      if (helpers_left.load(std::memory_order_acquire) == 0) break;
      events.wait(seen, std::memory_order_acquire);
    }
    // Catches images that helpers finished between the last report and the moment the count
    // reached zero.
    report_done();
  } catch (...) {
    // A progress callback that throws ends the export right after that image, as the loop did:
    // counted as failing at that image's label, which is kept, and nothing after it.
    failure.set(2 * reported + 1, Status{}, std::current_exception());
  }
  // After the joins no other thread touches the states, slots or failure, so they can be read
  // without further ordering.
  for (auto& th : threads) th.join();

  const size_t failed = failure.step.load();
  auto& placed_files = job.result->placed_files;
  for (size_t i = 0; i < n; ++i) {
    uint8_t s = state[i].load(std::memory_order_relaxed);
    if (s & kPlaced) {
      // A picture counts as placed if its own step is not past the failure. When the label of
      // image i fails, its picture at step 2 * i therefore stays and is recorded.
      if (failure.past(2 * i)) {
        std::error_code ec;
        fs::remove(slots[i].path, ec);
      } else {
        placed_files.push_back(std::move(slots[i]));
      }
    }
    // The label is judged by its own step, and a layout may pass an empty unlabel.
    if ((s & kLabelled) && failure.past(2 * i + 1) && unlabel) unlabel(i);
  }
  if (failed == FirstFailure::kNone) return {};
  // An exception caught on any thread is thrown again here, on the caller's thread and after the
  // clean-up.
  if (failure.thrown) std::rethrow_exception(failure.thrown);
  return std::move(failure.error);
}

// There is no newline after the last line, and an empty list gives empty text, so an image without
// shapes still gets a label file, with nothing in it.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace detail

// Whatever is not val or test, "unset" included, is exported as train.
std::string_view export_split_name(std::string_view split) {
  if (split == "val") return "val";
  if (split == "test") return "test";
  return "train";
}

// The result is in the order train, val, test whatever the order of the images, and leaves out
// splits without images.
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

namespace {

constexpr std::string_view kUnfinishedMarkerText = "An export of Tagloom that has not finished yet.\nformat=";

// The word goes into the marker file and is matched again by layout_entries, so the two must
// agree.
std::string_view format_word(Format f) {
  switch (f) {
    case Format::Yolo: return "yolo";
    case Format::Coco: return "coco";
    case Format::Voc: return "voc";
    case Format::Cls: return "cls";
  }
  return "";
}

// The top-level names an export of `format` makes.
std::vector<std::string_view> layout_entries(std::string_view format) {
  if (format == "yolo") return {"images", "labels", "data.yaml", "classes.txt"};
  if (format == "coco") return {"images", "annotations"};
  if (format == "voc") return {"JPEGImages", "Annotations", "ImageSets", "labels.txt"};
  if (format == "cls") return {"annotations", "train", "val", "test", "classes.txt"};
  return {};
}

// True when `out` holds only an unfinished export: its marker, a plain file naming its format, and
// nothing but the top-level entries of that format.
bool holds_only_unfinished_export(const fs::path& out, const std::vector<std::string>& entries) {
  const fs::path marker = out / kUnfinishedExportMarker;
  struct stat st;
  // lstat does not follow links, so a symbolic link under the marker's name is refused, and the
  // size limit keeps a large foreign file from being read.
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) return false;
  auto text = read_file(marker);
  if (!text || !text->starts_with(kUnfinishedMarkerText)) return false;
  // What follows the fixed text is the format: "yolo" plus a newline becomes "yolo". An unknown
  // word has no layout entries and is refused below.
  std::string_view format = std::string_view(*text).substr(kUnfinishedMarkerText.size());
  if (format.ends_with('\n')) format.remove_suffix(1);
  auto known = layout_entries(format);
  if (known.empty()) return false;
  for (auto& e : entries)
    if (e != kUnfinishedExportMarker && std::find(known.begin(), known.end(), e) == known.end()) return false;
  return true;
}

}  // namespace

// Accepts a folder that is missing, empty or holds only an unfinished export, and refuses any
// other so that foreign files are not deleted. On success the marker names the format about to be
// written.
Status claim_export_folder(const fs::path& out, Format format) {
  const std::string shown = path_text(out);
  std::error_code ec;
  auto st = fs::status(out, ec);
  if (!ec && fs::exists(st)) {
    std::vector<std::string> entries;
    // The increment with an error code does not throw; an error ends the loop and is returned just
    // after it.
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path().filename().string());
    if (ec) return fail(AppError::io_code(ec));
    if (!entries.empty()) {
      if (!holds_only_unfinished_export(out, entries))
        return fail(AppError::message(i18n::fill(i18n::translate("导出目录不为空：{path}"), {{"path", shown}})));
      // What a killed export wrote goes; its marker stays for the export that starts now.
      for (auto& e : entries) {
        if (e == kUnfinishedExportMarker) continue;
        fs::remove_all(out / e, ec);
        if (ec) return fail(AppError::io_code(ec));
      }
      // The marker is rewritten because the new export may use another format than the unfinished
      // one.
      return write_file_atomic(out / kUnfinishedExportMarker,
                               std::string(kUnfinishedMarkerText) + std::string(format_word(format)) + "\n");
    }
  }
  // Reached when the folder is missing or empty. The marker is written before any dataset file, so
  // an export stopped midway can be recognised later.
  TRY(detail::make_dirs(out));
  return write_file_atomic(out / kUnfinishedExportMarker,
                           std::string(kUnfinishedMarkerText) + std::string(format_word(format)) + "\n");
}

// A marker that is already gone counts as success.
Status finish_export_folder(const fs::path& out) {
  if (::unlink((out / kUnfinishedExportMarker).c_str()) != 0 && errno != ENOENT)
    return fail(AppError::io_errno(errno));
  return {};
}

namespace detail {

Status place_picture(const fs::path& source, const fs::path& destination, bool copy) {
  std::error_code ec;
  // A hard link takes no extra space but cannot cross file systems. If linking fails for whatever
  // reason, the picture is copied instead.
  if (!copy) {
    fs::create_hard_link(source, destination, ec);
    if (!ec) return {};
    ec.clear();
  }
  // copy_options::none refuses an existing destination.
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec)
    return fail(AppError::message(i18n::fill(i18n::translate("复制图片失败 {path}：{e}"),
                                             {{"path", path_text(source)}, {"e", AppError::io_code(ec).cause}})));
  return {};
}

}  // namespace detail

Status place_image_file(const fs::path& source, const fs::path& destination, int64_t image_id, bool copy,
                        std::vector<PlacedFile>& placed) {
  // The file is recorded only once it is in place, so the list never names a picture that failed.
  TRY(detail::place_picture(source, destination, copy));
  placed.push_back({destination, image_id});
  return {};
}

// Gives for each keypoint the index of its mirror partner, found by swapping a left or right mark
// in the lower-cased name. {"nose", "left_eye", "right_eye"} gives {0, 2, 1}. A name without a
// mark, or whose partner is not in the list, maps to itself.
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
    // The first pair that matches decides, so whole words come before the short marks:
    // "upper_left" also contains "r_", and trying that first would give "uppel_left".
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

// Points are x, y pairs in pixels, and an unpaired last value is ignored. {10, 20, 30, 40} in a
// 100 by 200 image gives "0.100000 0.100000 0.300000 0.200000".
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
// Converts a top-left corner and size to a centre and size, as fractions of the image. {10, 20,
// 30, 40} in 100 by 200 gives centre 0.25, 0.2 and size 0.3, 0.2.
std::string yolo_box_fields(const std::array<double, 4>& b, double width, double height) {
  return fixed6((b[0] + b[2] * 0.5) / width) + " " + fixed6((b[1] + b[3] * 0.5) / height) + " " +
         fixed6(b[2] / width) + " " + fixed6(b[3] / height);
}
}  // namespace

std::string yolo_pose_line(uint32_t cls, const std::array<double, 4>& box, const std::vector<double>& points,
                           double width, double height, size_t k) {
  std::string line = std::to_string(cls) + " " + yolo_box_fields(box, width, height);
  // Exactly k points are written, so each line has 5 + 3k fields, 11 for k = 2. A point that is
  // absent, or whose third value is not above zero, is filled with zeros to keep the columns
  // aligned.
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

// Returns x, y, width, height. A single point gives a box of size zero, and fewer than two values
// give all zeros instead of the infinite starting values.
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

// The shoelace formula, with the last point joined to the first. The rectangle (0,0), (4,0),
// (4,3), (0,3) sums to 24, so its area is 12. The absolute value makes the drawing direction
// irrelevant.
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
  // One mode holds for the whole dataset, so all label files share a line format. A single polygon
  // in any image switches a dataset that is not pose to Segment.
  Mode mode = job.pose ? Mode::Pose : job.result->polys > 0 ? Mode::Segment : Mode::Detect;
  size_t k = job.tmpl.points.size();

  const auto& images = *job.images;
  auto label_path = [&](size_t i) {
    const ExportImage& im = images[i];
    return job.out / "labels" / export_split_name(im.split) / (file_stem(im.file_name) + ".txt");
  };
  auto place = [&](size_t i, PlacedFile& placed) -> Status {
    const ExportImage& im = images[i];
    auto to = job.out / "images" / export_split_name(im.split) / im.file_name;
    TRY(place_picture(im.source_path, to, job.copy));
    placed = {std::move(to), im.image_id};
    return {};
  };
  auto label = [&](size_t i) {
    const ExportImage& im = images[i];
    // Both are non-zero here, because write_dataset drops images without a size before the layout
    // runs.
    double w = im.width, h = im.height;
    std::vector<std::string> lines;
    switch (mode) {
      case Mode::Detect:
        for (auto& b : im.boxes) lines.push_back(std::to_string(b.cls) + " " + yolo_box_fields({b.x, b.y, b.w, b.h}, w, h));
        break;
      case Mode::Segment:
        for (auto& p : im.polygons) lines.push_back(std::to_string(p.cls) + " " + yolo_polygon_points(p.points, w, h));
        for (auto& b : im.boxes) {
          // In Segment mode a box becomes a four-corner polygon, going round from its top-left
          // corner, so that it fits among the polygon lines.
          std::vector<double> corners = {b.x, b.y, b.x + b.w, b.y, b.x + b.w, b.y + b.h, b.x, b.y + b.h};
          lines.push_back(std::to_string(b.cls) + " " + yolo_polygon_points(corners, w, h));
        }
        break;
      case Mode::Pose:
        for (auto& o : im.keypoint_objects) lines.push_back(yolo_pose_line(o.cls, o.box, o.points, w, h, k));
        // A plain box has no keypoints, so the empty list makes all k points zeros.
        for (auto& b : im.boxes) lines.push_back(yolo_pose_line(b.cls, {b.x, b.y, b.w, b.h}, {}, w, h, k));
        break;
    }
    return write_new_file(label_path(i), joined_lines(lines));
  };
  auto unlabel = [&](size_t i) {
    std::error_code ec;
    fs::remove(label_path(i), ec);
  };
  TRY(place_and_label_each(job, images.size(), place, label, unlabel));

  std::string yaml = "# 由 tloom 导出\npath: .\n";
  // Only splits that have images are named, matching the folders made at the start.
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
  // Inside a single-quoted YAML string a quote is written twice, so o'ring becomes 'o''ring'.
  for (size_t i = 0; i < job.classes->size(); ++i)
    yaml += "  " + std::to_string(i) + ": '" + replace_char((*job.classes)[i], '\'', "''") + "'\n";
  TRY(write_new_file(job.out / "data.yaml", yaml));
  TRY(write_new_file(job.out / "classes.txt", joined_lines(*job.classes)));
  return {};
}

}  // namespace detail

// The images are filtered before the folder is claimed, so an export refused for having no tags
// leaves the disk untouched. The job points at the local classes, images and result, which must
// not move until the layout returns.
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
  // A failure after this point returns without removing the marker, so a later export can claim
  // the same folder and clear what was left.
  TRY(claim_export_folder(out, options.format));

  result.out_dir = options.out_dir;
  result.classes = classes;
  result.images = images.size();
  // Counted after the filtering, so the totals cover only images passed to the layout. This must
  // come before it, since write_yolo chooses its mode from the polygon count.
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
    // Loaded for pose only; other tasks keep an empty template.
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
  // With leave_unfinished the marker stays, and the folder counts as unfinished until
  // finish_export_folder is called.
  if (!options.leave_unfinished) TRY(finish_export_folder(out));
  return result;
}

}  // namespace tagloom::dataset_export
