/*
 * Pulls alarm records from the platform, imports their pictures into the project and, if asked,
 * stores their detections as annotations. Records are collected page by page first; their pictures
 * are then downloaded to a scratch folder, imported in one batch, and only then matched with their
 * records again for the boxes. A picture that cannot be fetched is counted and passed over, while
 * a failed page request, disk write or import ends the pull. Progress runs over twice the number
 * of records, the first half for downloading and the second for importing.
 */
#include "vistary/pull.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "images/catalog.hpp"
#include "images/import.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "training/predict.hpp"
#include "training/sam.hpp"
#include "vistary/detections.hpp"
#include "vistary/platform.hpp"

namespace tagloom::vistary {

namespace {
using namespace std::chrono_literals;
constexpr uint64_t kMostRecords = 5000;
constexpr uint64_t kPageLimit = 200;

bool keep_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The picture's bytes, or none when it cannot be had (counted, not told).
std::optional<std::string> fetch_picture(const std::string& url, const PlatformCredentials& creds) {
  // Built here and not through send_platform, because pictures may be redirected and have their
  // own size cap. The shared time limit still applies.
  HttpRequest req;
  req.url = url;
  if (auto h = key_header_for(url, creds)) req.headers.push_back(*h);
  req.timeout = platform_timeout(60s);
  req.connect = std::min(req.connect, req.timeout);
  req.cap = kAlarmPictureCap;
  req.redirects = HttpRedirects::Follow;
  auto r = http_request(req);
  // A body that broke off is refused even when the status was good, so a partial download is not
  // kept.
  if (!r || r->status >= 400 || r->read_error || r->body.empty()) return std::nullopt;
  return std::move(r->body);
}

bool holds_ai_boxes(state::Project& project, int64_t image_id) {
  auto img = annotations::read_image_annotations(project, image_id);
  if (!img) return false;
  for (auto& a : img->annotations)
    if (a.source == "ai") return true;
  return false;
}
}  // namespace

json pull_result_json(const PullResult& r) {
  json j = json::object();
  j["fetched"] = r.fetched;
  j["added"] = r.added;
  j["duplicated"] = r.duplicated;
  j["failed"] = r.failed;
  j["noImage"] = r.no_image;
  j["boxes"] = r.boxes;
  j["folder"] = r.folder;
  return j;
}

// Works on bytes, so a character outside ASCII becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9".
std::string query_escape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (keep_char(static_cast<char>(c)) || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string alarm_page_url(const std::string& base, int64_t since, uint64_t limit, const std::optional<std::string>& model,
                           const std::optional<std::string>& cursor) {
  std::string url = base + "/v1/alarms?since=" + std::to_string(since) + "&limit=" + std::to_string(limit);
  // An empty model means no filter, the same as none.
  if (model && !model->empty()) url += "&model=" + query_escape(*model);
  if (cursor) url += "&cursor=" + query_escape(*cursor);
  return url;
}

int64_t alarm_since(std::time_t now, uint32_t days) {
  // Zero days count as one, and the type is widened before the multiplication. With now at
  // 1700000000 and 7 days the start is 1699395200 s, returned as 1699395200000 ms; a start before
  // 1970 becomes 0.
  int64_t d = days == 0 ? 1 : days;
  int64_t s = static_cast<int64_t>(now) - d * 86400;
  return s <= 0 ? 0 : s * 1000;
}

// The position keeps names apart within a pull even when two ids clean to the same text. Position
// 3 with id "a/b 1" gives "3_ab1.jpg", and a null id gives "3_null.jpg".
std::string alarm_file_name(uint64_t position, const json& id) {
  std::string text = id.is_string() ? id.get<std::string>() : dump_json(id);
  std::string clean;
  for (char c : text)
    if (keep_char(c)) clean += c;
  if (clean.empty()) clean = "alarm";
  return std::to_string(position) + "_" + clean + ".jpg";
}

Result<images::ScratchFolder> make_pull_folder(const std::filesystem::path& project_dir, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "vistary_%Y%m%d_%H%M%S", &local);
  const auto root = project_dir / images::kDownloadScratchDir;
  // Two pulls in one second would otherwise share a folder.
  auto taken = [](const std::filesystem::path& p) {
    struct stat st;
    // lstat also sees a link whose target is gone, which stat would report as a free name.
    return ::lstat(p.c_str(), &st) == 0;
  };
  for (int n = 1; n <= 10000; ++n) {
    std::string name = n == 1 ? std::string(stamp) : std::string(stamp) + "_" + std::to_string(n);
    // The name must be free in images/ as well, since the import is given the scratch folder's
    // name for its own folder.
    if (taken(project_dir / "images" / name) || taken(root / name)) continue;
    auto made = images::ScratchFolder::make(root, name);
    // Another pull may have taken the name in between.
    if (made || !taken(root / name)) return made;
  }
  return fail(AppError::io_errno(EEXIST));
}

bool picture_looks_whole(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  const size_t n = b.size();
  // Data that does not start with the JPEG marker FF D8 passes unexamined; judging other formats
  // is left to the import.
  if (n < 2 || at(0) != 0xFF || at(1) != 0xD8) return true;
  size_t pos = 2;
  while (pos + 1 < n) {
    if (at(pos) != 0xFF) {  // stray bytes between segments, which decoders pass over
      ++pos;
      continue;
    }
    unsigned char m = at(pos + 1);
    // A run of FF bytes is padding: moving by one lets the last FF pair with the marker code after
    // it.
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0xD9) return false;  // an end before any scan
    // These markers stand alone, so reading a length after them would misplace the next step.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 3 >= n) return false;
    // The big-endian length counts its own two bytes but not the marker. FF E0 00 10 has a length
    // of 16, so the next marker is 18 bytes on.
    size_t len = size_t(at(pos + 2)) << 8 | at(pos + 3);
    if (m == 0xDA) {
      // Coded data never holds FF D9 (a data FF is followed by 00 or a restart marker): the
      // first one after the scan's header ends the picture.
      return pos + 2 + len <= n && b.find("\xFF\xD9", pos + 2 + len) != std::string_view::npos;
    }
    // Even a length of 0 moves on by two bytes, so the loop ends. A length that runs past the data
    // leaves the loop and counts as cut off.
    pos += 2 + len;
  }
  return false;
}

Result<PullResult> pull_alarms(state::Project& project, runtime::Runtime& rt, training::Predictor& predictor,
                               const PullOptions& options, lib::ProgressEmitter& progress, lib::AppHandle& app) {
  auto creds = TRY(require_api_key(rt.roaming_dir));
  // Kept between 1 and 5000, so at least one record is always asked for.
  uint64_t most = options.max == 0 ? 1 : std::min(options.max, kMostRecords);
  int64_t since = alarm_since(std::time(nullptr), options.days);

  std::vector<json> records;
  std::optional<std::string> cursor;
  for (;;) {
    // For 450 records the pages ask for 200, 200 and 50. The loop leaves as soon as the target is
    // reached, so the subtraction cannot wrap below zero.
    uint64_t limit = std::min<uint64_t>(most - records.size(), kPageLimit);
    auto page = TRY(get_platform_json(alarm_page_url(creds.base, since, limit, options.model, cursor), creds.key));
    size_t before = records.size();
    if (page.is_object() && page.contains("items") && page["items"].is_array())
      for (auto& item : page["items"]) records.push_back(item);
    cursor.reset();
    if (page.is_object() && page.contains("nextCursor") && page["nextCursor"].is_string())
      cursor = page["nextCursor"].get<std::string>();
    lib::emit_vistary_log(app, i18n::tr("已取到 {n} 条告警记录…", {{"n", std::to_string(records.size())}}));
    // A page that adds nothing ends the loop even if it names a next cursor, which would otherwise
    // allow endless requests.
    if (records.size() == before || !cursor || records.size() >= most) break;
  }
  // A page may hold more entries than were asked for.
  if (records.size() > most) records.resize(most);
  uint64_t n = records.size();
  // Checked before the scratch folder is made, so an empty period leaves nothing behind.
  if (n == 0)
    return fail(AppError::message(
        i18n::translate("这段时间平台上没有告警记录（只有配置了推送通道的账号才会产生告警记录）")));

  // Pictures are downloaded aside and imported as copies: only those that get a row reach
  // images/, and whatever a killed pull downloaded goes with its folder at the next opening.
  auto scratch = TRY(make_pull_folder(project.folder, std::time(nullptr)));
  const auto& folder = scratch.dir();
  PullResult result;
  result.fetched = n;
  result.folder = "images/" + scratch.name();

  std::vector<std::pair<std::filesystem::path, size_t>> saved;
  uint64_t download_failed = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    progress.emit_progress_throttled(i, 2 * n);
    const json& rec = records[i];
    auto url_it = rec.is_object() ? rec.find("imageUrl") : rec.end();
    if (url_it == rec.end() || !url_it->is_string() || url_it->get<std::string>().empty()) {
      ++result.no_image;
      continue;
    }
    std::string url = url_it->get<std::string>();
    // A path such as "/pics/1.jpg" is joined to the root with exactly one slash; the result then
    // shares the root's origin and is fetched with the key.
    if (!url.starts_with("http")) {
      size_t at = url.find_first_not_of('/');
      url = creds.base + "/" + (at == std::string::npos ? std::string() : url.substr(at));
    }
    auto path = folder / alarm_file_name(i + 1, rec.contains("id") ? rec["id"] : json(nullptr));
    auto bytes = fetch_picture(url, creds);
    if (!bytes || !picture_looks_whole(*bytes)) {
      ++download_failed;
      continue;
    }
    // Unlike a failed download this ends the pull, as a local write error would likely hit the
    // next pictures too.
    TRY(write_file_atomic(path, *bytes));
    // The record's index is kept because skipped pictures make positions in this list differ from
    // those in records.
    saved.emplace_back(path, i);
  }

  std::vector<std::filesystem::path> files;
  for (auto& [p, i] : saved) files.push_back(p);
  // The callback maps the import onto the second half: with 100 records and 20 of 40 files done it
  // reports 150 of 200. The floor of 1 avoids a division by zero.
  auto imported = TRY(images::add_image_files(
      project, files, true, std::nullopt,
      [&](uint64_t d, uint64_t t) { progress.emit_progress_throttled(n + d * n / std::max<uint64_t>(t, 1), 2 * n); },
      nullptr, {}, scratch.name()));
  result.added = imported.result.added;
  result.duplicated = imported.result.duplicated;
  result.failed = download_failed + imported.result.failed.size();

  if (options.with_boxes) {
    for (auto& [path, i] : saved) {
      // A file without an id in the import's answer has no image to attach boxes to.
      auto id_it = imported.ids.find(path);
      if (id_it == imported.ids.end()) continue;
      int64_t image_id = id_it->second;
      const json& rec = records[i];
      // The project's own size is preferred; the record's numbers serve only when the project has
      // no usable one.
      double W = 0, H = 0;
      if (auto img = images::lookup_image(project, image_id); img && img->width > 0 && img->height > 0) {
        W = img->width;
        H = img->height;
      } else if (rec.contains("width") && rec["width"].is_number() && rec.contains("height") && rec["height"].is_number()) {
        W = rec["width"].get<double>();
        H = rec["height"].get<double>();
      }
      // Rejects NaN and zero, and keeps both sides within the range of the uint32_t casts below.
      if (!(W > 0 && H > 0 && W < 1e9 && H < 1e9)) continue;
      auto detections = detections_to_boxes(rec.contains("detections") ? rec["detections"] : json(nullptr), W, H);
      // Leaves before replace_model_annotations, so a record without usable boxes changes no
      // annotations.
      if (detections.empty()) continue;
      // A picture pulled again (the same content) keeps the boxes it got the first time.
      if (holds_ai_boxes(project, image_id)) continue;
      // The detections are outlined, turned into rows and then stored. The "ai" passed along is
      // the same word holds_ai_boxes looks for in a row's source.
      auto outlined = TRY(training::sam_outline_boxes(project, rt, predictor, image_id, detections, lib::vistary_log(app)));
      auto rows = TRY(training::predictions_to_annotations(project, outlined, 0.0, "ai", static_cast<uint32_t>(W),
                                                           static_cast<uint32_t>(H)));
      TRY(annotations::replace_model_annotations(project, image_id, rows));
      result.boxes += rows.size();
    }
  }
  progress.emit_progress_throttled(2 * n, 2 * n);
  return result;
}

}  // namespace tagloom::vistary
