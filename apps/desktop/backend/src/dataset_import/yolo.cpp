/*
 * Turns a folder of images and YOLO text labels into an ImportedDataset. Class names and an
 * optional keypoint shape are read from the folder's description files first, because each label
 * line is interpreted through them. Every collected image is then paired with a label file by
 * path, and that file's lines become boxes, polygons or keypoint objects on the image. Unreadable
 * description files are passed over, whereas a label file that is found but cannot be read ends
 * the import with an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dataset_import/readers.hpp"
#include "dataset_import/scan.hpp"
#include "i18n/translate.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {

// Order is priority: both the name search and the keypoint search try these from left to right.
constexpr const char* kDescriptionFiles[] = {"data.yaml", "dataset.yaml", "data.yml"};
constexpr const char* kNameListFiles[] = {"classes.txt", "obj.names", "labels.txt"};

// The file's text when it exists, opens and is valid UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  auto t = read_file(p);
  if (!t || !is_valid_utf8(*t)) return std::nullopt;
  return std::move(*t);
}

// Drops leading whitespace only. The pointer subtraction relies on trim_unicode returning a view
// into the same buffer as s.
std::string_view trim_start(std::string_view s) {
  std::string_view t = trim_unicode(s);
  if (t.empty()) return t;
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (starts_with(s, "+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. At v = 1844674407370955161 a final digit 5
    // still fits, giving the 64-bit maximum, while 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads the first "names:" entry, either as an inline bracketed list or as the block of lines
// below it. This is a line scan, not a YAML parser; the result is empty when no such entry exists.
std::vector<std::string> names_from_description(std::string_view text) {
  auto lines = split_lines(text);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (starts_with(trim_start(lines[i]), "names:")) {
      at = i;
      break;
    }
  if (at == lines.size()) return {};
  std::string_view rest = trim_start(lines[at]).substr(6);
  std::string_view value = trim_unicode(rest);
  std::vector<std::string> names;

  if (starts_with(value, "[")) {
    while (!value.empty() && (value.front() == '[' || value.front() == ']')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '[' || value.back() == ']')) value.remove_suffix(1);
    size_t i = 0;
    for (;;) {
      size_t j = value.find(',', i);
      std::string piece = unquote_name(value.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (!piece.empty()) names.push_back(std::move(piece));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    return names;
  }

  std::vector<std::pair<uint64_t, std::string>> entries;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trim_unicode(line);
    if (t.empty() || starts_with(t, "#")) continue;
    bool indented = starts_with(line, " ") || starts_with(line, "\t");
    // Tested before the indentation check, since YAML lets list items sit at the same column as
    // their parent key. An item's key is its position among the entries so far.
    if (starts_with(t, "-")) {
      entries.emplace_back(entries.size(), unquote_name(t.substr(1)));
      continue;
    }
    // An unindented line that is no list item starts the next top-level key, so the block is over.
    if (!indented) break;
    auto colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = parse_unsigned(trim_unicode(t.substr(0, colon)));
    if (!key) continue;
    entries.emplace_back(*key, unquote_name(t.substr(colon + 1)));
  }
  // Numbered keys may come in any order: "2: car", "0: person", "1: bike" gives person, bike, car.
  // Stability keeps repeated keys in file order.
  std::stable_sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& e : entries) names.push_back(std::move(e.second));
  return names;
}

// A description file without names lets the search go on, but the first readable name list settles
// it, even if it is blank.
std::vector<std::string> class_names(const fs::path& folder) {
  for (const char* f : kDescriptionFiles) {
    auto text = read_text(folder / f);
    if (!text) continue;
    auto names = names_from_description(*text);
    if (!names.empty()) return names;
  }
  for (const char* f : kNameListFiles) {
    auto text = read_text(folder / f);
    if (!text) continue;
    std::vector<std::string> names;
    for (auto line : split_lines(*text)) {
      auto t = trim_unicode(line);
      if (!t.empty()) names.emplace_back(t);
    }
    return names;
  }
  return {};
}

struct KeypointShape {
  uint64_t k = 0, d = 0;
};

// Finds the first usable "kpt_shape:" line by collecting its runs of digits, so "[17, 3]" gives k
// = 17 and d = 3. No such line is a success holding nullopt; too many points is an error.
Result<std::optional<KeypointShape>> keypoint_shape(const fs::path& folder) {
  for (const char* f : kDescriptionFiles) {
    auto text = read_text(folder / f);
    if (!text) continue;
    for (auto line : split_lines(*text)) {
      std::string_view t = trim_start(line);
      if (!starts_with(t, "kpt_shape:")) continue;
      t.remove_prefix(10);
      std::vector<uint64_t> nums;
      size_t i = 0;
      while (i < t.size()) {
        if (t[i] < '0' || t[i] > '9') {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        if (auto v = parse_unsigned(t.substr(i, j - i))) nums.push_back(*v);
        i = j;
      }
      // An unusable shape does not end the search: a later line or the next file may still supply
      // one.
      if (nums.size() < 2 || nums[0] < 1 || (nums[1] != 2 && nums[1] != 3)) continue;
      // Every object would carry this many points, and the template holds at most a hundred.
      if (nums[0] > kMaxKeypoints) return fail(AppError::message(i18n::translate("关键点最多 100 个")));
      return std::optional(KeypointShape{nums[0], nums[1]});
    }
  }
  return std::optional<KeypointShape>{};
}

// Follows symlinks, so a dangling link counts as absent, as does any other stat failure. A
// directory counts as present.
bool anything_at(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

fs::path with_txt_extension(std::string s) {
  auto slash = s.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  auto dot = s.rfind('.');
  // The dot must lie past the name's first character: "/a.b/img" becomes "/a.b/img.txt" and
  // "/a/.x" becomes "/a/.x.txt", with neither cut short.
  if (dot != std::string::npos && dot > name_at) s.resize(dot);
  return fs::path(s + ".txt");
}

// Tries the parallel labels tree first, so "/d/images/train/a.jpg" looks for
// "/d/labels/train/a.txt", then a text file beside the image. Finding neither yields nullopt.
std::optional<fs::path> label_file_for(const fs::path& image) {
  const std::string& s = image.native();
  // The last component named "images" (ASCII case folded) becomes "labels".
  size_t best = std::string::npos;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j - i == 6 && ascii_lower(std::string_view(s).substr(i, 6)) == "images") best = i;
    i = j + 1;
  }
  if (best != std::string::npos) {
    std::string swapped = s;
    swapped.replace(best, 6, "labels");
    fs::path p = with_txt_extension(std::move(swapped));
    if (anything_at(p)) return p;
  }
  fs::path beside = with_txt_extension(s);
  if (anything_at(beside)) return beside;
  return std::nullopt;
}

uint64_t class_number(double v) {
  if (std::isnan(v) || v < 0) return 0;
  // The literal is 2^64, the first double beyond the range; converting it or anything larger to
  // uint64_t would be undefined behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void read_label_lines(std::string_view text, const std::vector<std::string>& names,
                      const std::optional<KeypointShape>& shape, ImportedImage& img) {
  std::vector<double> nums;
  for (auto line : split_lines(text)) {
    nums.clear();
    for (auto piece : split_whitespace(line))
      if (auto v = parse_decimal(piece)) nums.push_back(*v);
    size_t n = nums.size();
    if (n < 5) continue;
    uint64_t cls = class_number(nums[0]);
    // An index past the known names still gets a usable label: class 7 with three names becomes
    // "class_7".
    std::string name = cls < names.size() ? names[cls] : "class_" + std::to_string(cls);
    // Without a shape the count decides: five numbers are a class and a box, and a larger odd
    // count is a class plus x, y pairs, so seven make a triangle. Even counts are skipped.
    if (!shape) {
      if (n == 5)
        img.boxes.push_back({std::move(name), false, nums[1], nums[2], nums[3], nums[4]});
      else if (n % 2 == 1)
        img.polygons.push_back({std::move(name), false, std::vector<double>(nums.begin() + 1, nums.end())});
      continue;
    }
    // shape->k <= kMaxKeypoints and d <= 3, so the length cannot overflow
    uint64_t want = 5 + shape->k * shape->d;
    // With 17 points of 3 values, want is 56. The exact match also keeps every index into nums
    // below in range.
    if (n != want) continue;
    ImportedKeypoints k;
    k.class_name = std::move(name);
    k.box_in_pixels = false;
    k.points_in_pixels = false;
    k.box = {nums[1], nums[2], nums[3], nums[4]};
    k.points.reserve(shape->k * 3);
    for (uint64_t p = 0; p < shape->k; ++p) {
      size_t at = 5 + p * shape->d;
      double x = nums[at], y = nums[at + 1];
      // Points are stored as triples whatever d is. With d = 2 the third value is made up: 2 when
      // either coordinate is positive, otherwise 0.
      double v = shape->d == 3 ? nums[at + 2] : (x > 0 || y > 0 ? 2.0 : 0.0);
      k.points.insert(k.points.end(), {x, y, v});
    }
    img.keypoint_objects.push_back(std::move(k));
  }
}

}  // namespace

Result<ImportedDataset> read_yolo_dataset(const fs::path& folder) {
  auto names = class_names(folder);
  auto shape = TRY(keypoint_shape(folder));
  ImportedDataset out;
  for (auto& path : collect_image_files({folder})) {
    ImportedImage img;
    img.path = path;
    img.split = split_from_path(path);
    // An image without a label file is still added, just with no annotations.
    if (auto label = label_file_for(path)) {
      auto text = read_file(*label);
      if (!text) return fail(text.error());
      if (!is_valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
      read_label_lines(*text, names, shape, img);
    }
    out.images.push_back(std::move(img));
  }
  // The shape gives only a count, so points get numbered names starting at 1.
  if (shape) {
    std::vector<std::string> kp;
    for (uint64_t i = 1; i <= shape->k; ++i) kp.push_back("点" + std::to_string(i));
    out.keypoint_names = std::move(kp);
  }
  return out;
}

}  // namespace tagloom::dataset_import
