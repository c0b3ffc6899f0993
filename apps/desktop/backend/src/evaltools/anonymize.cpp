/*
 * Turns masking options and annotated shapes into a JSON job for the worker, which masks the
 * listed image files. The options are validated field by field; anonymize_images then gathers
 * rectangles from the stored annotations, or takes those the caller supplies, writes the job file
 * and runs it. Worker messages come back through on_anonymize_message to the log and progress
 * callbacks. The project lock is held only while regions are gathered, not while the worker runs.
 */
#include "evaltools/anonymize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "annotations/annotation.hpp"
#include "evaltools/job_file.hpp"
#include "evaltools/worker_job.hpp"
#include "i18n/translate.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "training/assist_packages.hpp"
#include "video/track.hpp"

namespace tagloom::evaltools {

using support::invalid_type;

namespace {
std::expected<std::vector<int64_t>, std::string> read_labels(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<int64_t> out;
  for (auto& e : v) {
    // is_number_integer is also true for unsigned values, so this test has to come first.
    // Otherwise the range check would be bypassed and 9223372036854775808, one above the largest
    // int64_t, would turn into a negative id.
    if (e.is_number_unsigned()) {
      auto u = e.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
      out.push_back(static_cast<int64_t>(u));
    } else if (e.is_number_integer()) {
      out.push_back(e.get<int64_t>());
    } else {
      return std::unexpected(invalid_type(e, "i64"));
    }
  }
  return out;
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// One field, by its position in the record.
std::optional<std::string> read_field(Anonymize& a, size_t index, const json& v) {
  // The positions are those of kFields in parse_anonymize_options, and the array form uses them
  // too, so both places must change together. Position 3, the mode, takes the default branch.
  switch (index) {
    case 0: {
      auto r = read_labels(v);
      if (!r) return r.error();
      a.labels = std::move(*r);
      return std::nullopt;
    }
    case 1:
    case 2: {
      auto r = read_bool(v);
      if (!r) return r.error();
      (index == 1 ? a.faces : a.plates) = *r;
      return std::nullopt;
    }
    default: {
      auto r = read_text(v);
      if (!r) return r.error();
      a.mode = std::move(*r);
      return std::nullopt;
    }
  }
}

std::optional<std::vector<double>> numbers(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.size());
  for (auto& e : v) {
    // One element that is not a number rejects the whole array, so callers never work with a
    // partly read shape.
    if (!e.is_number()) return std::nullopt;
    out.push_back(e.get<double>());
  }
  return out;
}

}  // namespace

std::expected<std::optional<Anonymize>, std::string> parse_anonymize_options(const json& v) {
  if (v.is_null()) return std::optional<Anonymize>();
  Anonymize a;
  static constexpr const char* kFields[] = {"labels", "faces", "plates", "mode"};
  if (v.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      // An absent key keeps the struct's default, while a key present with null is refused by its
      // reader. Keys outside kFields are not looked at.
      auto it = v.find(kFields[i]);
      if (it == v.end()) continue;
      if (auto e = read_field(a, i, *it)) return std::unexpected(*e);
    }
    return std::optional<Anonymize>(std::move(a));
  }
  if (v.is_array()) {
    if (v.size() > 4)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Anonymize with 4 elements");
    // A short array leaves the remaining fields at their defaults: [[3], true] sets labels and
    // faces, while plates stays false and mode stays "mosaic".
    for (size_t i = 0; i < v.size(); ++i)
      if (auto e = read_field(a, i, v[i])) return std::unexpected(*e);
    return std::optional<Anonymize>(std::move(a));
  }
  return std::unexpected(invalid_type(v, "struct Anonymize"));
}

std::optional<Region> annotation_region(std::string_view type, std::string_view data_json) {
  auto parsed = parse_json_strict(data_json);
  if (!parsed) return std::nullopt;
  const json& v = *parsed;
  if (type == "bbox") {
    auto n = numbers(v);
    if (!n || n->size() != 4) return std::nullopt;
    return Region{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
  }
  if (type == "polygon") {
    auto n = numbers(v);
    // Six numbers are three corners in x, y order, the fewest that enclose an area.
    if (!n || n->size() < 6) return std::nullopt;
    double min_x = (*n)[0], max_x = (*n)[0], min_y = (*n)[1], max_y = (*n)[1];
    // The corners 10,20 50,20 30,60 give x from 10 to 50 and y from 20 to 60, so the result is
    // {10, 20, 40, 40}. The bound i + 1 keeps the read of y inside the array when the count is
    // odd.
    for (size_t i = 0; i + 1 < n->size(); i += 2) {
      min_x = std::min(min_x, (*n)[i]);
      max_x = std::max(max_x, (*n)[i]);
      min_y = std::min(min_y, (*n)[i + 1]);
      max_y = std::max(max_y, (*n)[i + 1]);
    }
    // An odd count leaves a last x without its y; it still widens the box.
    if (n->size() % 2 == 1) {
      min_x = std::min(min_x, n->back());
      max_x = std::max(max_x, n->back());
    }
    return Region{min_x, min_y, max_x - min_x, max_y - min_y};
  }
  if (type == "keypoints") {
    auto k = annotations::decode_keypoints_data(v);
    if (!k) return std::nullopt;
    // The region is the box stored with the keypoints, not the extent of the points themselves.
    return Region{k->box[0], k->box[1], k->box[2], k->box[3]};
  }
  return std::nullopt;
}

void on_anonymize_message(const json& msg, uint64_t total, const runtime::LogFn& log, const ProgressFn& progress) {
  if (!msg.is_object()) return;
  auto t = msg.find("type");
  if (t == msg.end() || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "progress") {
    // A missing, negative or fractional `done` is reported as 0 and the message still counts. The
    // total is the caller's number, not one from the message.
    uint64_t done = 0;
    if (auto d = msg.find("done"); d != msg.end()) {
      if (d->is_number_unsigned()) done = d->get<uint64_t>();
      else if (d->is_number_integer() && d->get<int64_t>() >= 0) done = static_cast<uint64_t>(d->get<int64_t>());
    }
    if (progress) progress(done, total);
  } else if (type == "log") {
    std::string text;
    if (auto m = msg.find("msg"); m != msg.end() && m->is_string()) text = m->get<std::string>();
    if (log) log(text);
  }
}

Status anonymize_images(state::Project& project, const runtime::Runtime& rt,
                        const std::vector<std::pair<std::filesystem::path, int64_t>>& files, const Anonymize& options,
                        const runtime::LogFn& log, const ProgressFn& progress, const ImageRegions* given) {
  json auto_targets = json::array();
  if (options.faces) auto_targets.push_back("face");
  if (options.plates) auto_targets.push_back("license plate");
  // Without an automatic target or a chosen label the call succeeds at once, before the database
  // or the worker is used. This holds even when the caller supplied regions.
  if (auto_targets.empty() && options.labels.empty()) return {};

  json job_files = json::array();
  {
    // The statement is declared after the lock and is therefore destroyed before it, so the
    // database is not touched once the lock is released. With given regions no lock is taken and
    // the statement stays empty.
    std::optional<state::Project::Locked> locked;
    Result<support::Stmt> st = support::Stmt();
    if (!given) {
      locked.emplace(project.lock());
      st = locked->db.prepare("SELECT label_id, type, data_json FROM annotations WHERE image_id = ?1");
    }
    if (!st) return fail(st.error());
    for (auto& [path, image_id] : files) {
      std::vector<Region> regions;
      if (given) {
        if (auto it = given->find(image_id); it != given->end()) regions = it->second;
      } else {
        // One statement serves all images. SQLite refuses to bind a statement that is still in the
        // middle of its rows, so it is reset before the next id goes in.
        st->reset();
        TRY(st->bind(1, image_id));
      }
      // Without given regions: the chosen labels' shapes among the image's stored annotations.
      while (!given) {
        auto row = st->step();
        if (!row || !*row) break;
        sqlite3_stmt* raw = st->raw();
        // SQLite's column reads convert silently, a NULL label to 0 for example, so the stored
        // types are tested before the values are read. Rows with other types are skipped.
        int label_type = sqlite3_column_type(raw, 0);
        if (label_type == SQLITE_NULL) continue;
        if (label_type != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
            sqlite3_column_type(raw, 2) != SQLITE_TEXT)
          continue;
        int64_t label = st->col<int64_t>(0);
        if (std::find(options.labels.begin(), options.labels.end(), label) == options.labels.end()) continue;
        auto region = annotation_region(st->col<std::string>(1), st->col<std::string>(2));
        if (region) regions.push_back(*region);
      }
      // When faces or plates are wanted, an image without regions still goes to the worker, with
      // an empty list. With labels alone it is left out and its copy stays unmasked.
      if (regions.empty() && auto_targets.empty()) continue;
      std::string path_s = path.string();
      // The job is JSON text: a path that is not UTF-8 cannot be named in it faithfully.
      if (!is_valid_utf8(path_s)) return fail(AppError::io("path is not valid UTF-8: " + sanitize_utf8(path_s)));
      json f = json::object();
      f["path"] = path_s;
      f["regions"] = video::boxes_to_json(regions);
      job_files.push_back(std::move(f));
    }
  }
  if (job_files.empty()) return {};
  // The packages are checked only when there are files to process and an automatic target needs
  // detecting; masking by label alone does not ask for them.
  if (!auto_targets.empty()) TRY(training::check_assist_packages(rt, log));

  // Taken before job_files is moved into the job below, since the count is still needed for the
  // log line and the progress messages.
  uint64_t total = job_files.size();
  json job = json::object();
  job["auto"] = std::move(auto_targets);
  job["files"] = std::move(job_files);
  job["mode"] = options.mode;
  std::string text;
  // dump throws on text that is not valid UTF-8. The paths were checked above, but the mode is the
  // caller's text and was not.
  try {
    text = job.dump();
  } catch (const std::exception& e) {
    return fail(AppError::json(e.what()));
  }
  auto file = TRY(JobFile::create("tagloom-anonymize", text));
  if (log) log(i18n::tr("正在给 {total} 张图打码…", {{"total", std::to_string(total)}}));
  // The callback holds total, log and progress by reference, so it must not be kept beyond this
  // call.
  return run_worker_job(rt, "anonymize", file.path().string(),
                        [&](const json& m) { on_anonymize_message(m, total, log, progress); });
}

}  // namespace tagloom::evaltools
