// Dataset versions on a project of 10,000 labelled images and 100,000 shapes: snapshot, diff
// against a current state differing in 1,000 images, restore (backup included), and the database
// growth per version. The floor: the sqlite3 program doing the same copy with one INSERT … SELECT
// per table in one transaction, on a copy of the same database. The ratios to read: snapshot /
// floor, and restore / floor, where the restore is also set against sqlite3 doing all a restore
// does (the backup copy, then the delete, the INSERT … SELECT, the indexes and the UPDATE), each
// timed right before ours on a fresh copy.
//   cmake --build <build> --target bench_versions && <build>/bench_versions
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "images/project_db.hpp"
#include "state/project.hpp"
#include "support/process.hpp"
#include "versions/diff.hpp"
#include "versions/restore.hpp"
#include "versions/versions.hpp"

using namespace tagloom;
namespace fs = std::filesystem;

namespace {

constexpr int kImages = 10000;
constexpr int kShapesPerImage = 10;
constexpr int kChanged = 1000;
const dataset_export::SplitRatios kRatios{0.8, 0.2, 0.0};

// Pages in use: pages freed by a deleted version and reused by the next one do not hide its size.
int64_t used_bytes(support::Db& db) {
  return db
      .query_value<int64_t>(
          "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, pragma_freelist_count, "
          "pragma_page_size")
      .value_or(0);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
int64_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// Sets the peak resident size back to the current one, so a later VmHWM is the peak since now.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Fixture {
  fs::path root;
  state::Project project;
  int64_t base = 0;  // the version the diff and the restore work against

  Fixture() {
    root = fs::temp_directory_path() / ("tagloom-versions-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    project.folder = root;
    project.task = "detect";
    project.db = images::open_project_db(root / "annotations.db").value();
    auto& db = project.db;
    auto tx = support::Transaction::begin(db).value();
    for (auto name : {"person", "car", "bicycle", "dog", "cat"})
      (void)db.execute("INSERT INTO labels (name, color, sort) VALUES (?1, '#3d8bfd', 0)", name);
    auto im = db.prepare(
                    "INSERT INTO images (path, width, height, hash, split, status, created_at) "
                    "VALUES (?1, 1920, 1080, ?2, 'unset', 'labeled', 0)")
                  .value();
    auto an = db.prepare(
                    "INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) "
                    "VALUES (?1, ?2, 'bbox', ?3, 0, 0)")
                  .value();
    for (int i = 0; i < kImages; ++i) {
      im.reset();
      (void)im.bind_all("images/img_" + std::to_string(i) + ".jpg", "hash" + std::to_string(i));
      (void)im.run();
      int64_t id = db.last_insert_rowid();
      for (int s = 0; s < kShapesPerImage; ++s) {
        an.reset();
        (void)an.bind_all(id, int64_t{1 + (i + s) % 5},
                          "[" + std::to_string(10 + s * 37) + "," + std::to_string(20 + s * 11) + ",55.5,80.25]");
        (void)an.run();
      }
    }
    (void)tx.commit();
    base = versions::create_version_snapshot(project, "base", "", kRatios).value().id;
    // 1,000 images whose first box moved since the base version
    (void)db.execute(
        "UPDATE annotations SET data_json = '[1,1,2,2]' WHERE id IN "
        "(SELECT MIN(id) FROM annotations WHERE image_id <= ?1 GROUP BY image_id)",
        int64_t{kChanged});
    // Everything in the main file, so a plain file copy is the same database.
    (void)db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void drop_newer_versions(Fixture& f) {
  (void)f.project.db.execute("DELETE FROM dataset_versions WHERE id != ?1", f.base);
}

// Versions pile up during the run (none is deleted in between), so each one's growth is its own.
void BM_Snapshot(benchmark::State& state) {
  auto& f = fixture();
  int64_t growth = 0;
  int64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int64_t before = used_bytes(f.project.db);
    state.ResumeTiming();
    auto v = versions::create_version_snapshot(f.project, "", "", kRatios);
    if (!v) state.SkipWithError(v.error().cause.c_str());
    state.PauseTiming();
    growth += used_bytes(f.project.db) - before;
    ++made;
    state.ResumeTiming();
  }
  state.counters["db_growth_MiB_per_version"] =
      made ? static_cast<double>(growth) / static_cast<double>(made) / (1024.0 * 1024.0) : 0.0;
  drop_newer_versions(f);
}

// The snapshot as the sqlite3 program does it: one transaction, one INSERT … SELECT per table.
const std::string kFloorSnapshot =
    "BEGIN;"
    "INSERT INTO dataset_versions (name, note, created_at, classes_json) VALUES ('floor', '', 0, '[]');"
    "INSERT INTO version_images SELECT (SELECT MAX(id) FROM dataset_versions), id, path, width, height, hash, "
    "split, status "
    "FROM images WHERE status IN ('labeled', 'reviewed');"
    "INSERT INTO version_annotations (version_id, image_id, label_name, type, data_json, label_id) "
    "SELECT (SELECT MAX(id) FROM dataset_versions), a.image_id, l.name, a.type, a.data_json, l.id "
    "FROM annotations a "
    "JOIN images i ON i.id = a.image_id LEFT JOIN labels l ON l.id = a.label_id "
    "WHERE i.status IN ('labeled', 'reviewed') ORDER BY a.id;"
    "COMMIT;";

// The restore floor's backup: the same copy with the restore's page cache, which holds the whole
// change (the snapshot floor above keeps the program's default).
const std::string kFloorBackup = "PRAGMA cache_size = -65536;" + kFloorSnapshot;

// What a restore of version `base` writes after its backup, as set statements in one transaction,
// the fastest way found: the table's two indexes dropped and built again after the insert (row by
// row upkeep of them cost about 70 ms more here), the page cache holding the whole change, and
// only the images whose split or status differ written.
std::string floor_replace(int64_t base) {
  const std::string v = std::to_string(base);
  const std::string same = "SELECT vi.image_id FROM version_images vi JOIN images i ON i.id = vi.image_id "
                           "AND i.hash = vi.hash WHERE vi.version_id = " + v;
  return "PRAGMA cache_size = -65536; BEGIN;"
         "DROP INDEX idx_ann_image; DROP INDEX idx_ann_label;"
         "DELETE FROM annotations WHERE image_id IN (" + same + ");"
         "INSERT INTO annotations (image_id, label_id, type, data_json, score, source, created_at, updated_at) "
         "SELECT va.image_id, l.id, va.type, va.data_json, NULL, 'manual', 0, 0 FROM version_annotations va "
         "LEFT JOIN labels l ON l.name = va.label_name WHERE va.version_id = " + v +
         " AND va.image_id IN (" + same + ") ORDER BY va.image_id, va.rowid;"
         "CREATE INDEX idx_ann_image ON annotations(image_id); CREATE INDEX idx_ann_label ON annotations(label_id);"
         "UPDATE images SET split = vi.split, status = vi.status FROM version_images vi "
         "WHERE vi.version_id = " + v + " AND vi.image_id = images.id AND vi.hash = images.hash "
         "AND (images.split != vi.split OR images.status != vi.status);"
         "COMMIT;";
}

// A checkpointed copy of the project's database, so the main file alone is the whole of it.
fs::path fresh_copy(Fixture& f) {
  auto copy = f.root / "floor.db";
  std::error_code ec;
  (void)f.project.db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::remove(f.root / "floor.db-wal", ec);
  fs::remove(f.root / "floor.db-shm", ec);
  fs::copy_file(f.root / "annotations.db", copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "copy: %s\n", ec.message().c_str());
    std::abort();
  }
  // On disk before the floor starts: its commit's fsync would otherwise write the copy out too.
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::fprintf(stderr, "fsync of the copy failed\n");
    std::abort();
  }
  ::close(fd);
  return copy;
}

using Clock = std::chrono::steady_clock;

// One run of the sqlite3 program on `db`, in ms.
double time_sqlite3(const fs::path& db, const std::string& sql) {
  auto start = Clock::now();
  auto r = run_and_wait({"sqlite3", db.string(), sql}, std::chrono::minutes(5));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r || !*r || **r != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::abort();
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_SqliteFloor(benchmark::State& state) {
  auto& f = fixture();
  auto copy = fresh_copy(f);
  const std::string& sql = kFloorSnapshot;
  for (auto _ : state) {
    auto r = run_and_wait({"sqlite3", copy.string(), sql}, std::chrono::minutes(5));
    if (!r || !*r || **r != 0) state.SkipWithError("sqlite3 failed");
    state.PauseTiming();
    (void)run_and_wait({"sqlite3", copy.string(), "PRAGMA foreign_keys = ON; DELETE FROM dataset_versions WHERE name = 'floor';"},
                       std::chrono::minutes(5));
    state.ResumeTiming();
  }
}

void BM_Diff(benchmark::State& state) {
  auto& f = fixture();
  size_t changed = 0;
  for (auto _ : state) {
    auto d = versions::diff_version(f.project, f.base);
    if (!d) state.SkipWithError(d.error().cause.c_str());
    else changed = d->changed.size();
  }
  state.counters["changed"] = static_cast<double>(changed);
  // One more diff, untimed, for its own peak: the rise of the resident size above what the process
  // held before it, with the allocator's free memory handed back first so it cannot be reused unseen.
  ::malloc_trim(0);
  if (reset_peak_rss()) {
    int64_t before = status_kib("VmRSS");
    (void)versions::diff_version(f.project, f.base);
    int64_t peak = status_kib("VmHWM");
    state.counters["diff_peak_MiB"] = static_cast<double>(peak - before) / 1024.0;
  }
}

// Each round times, on the same state and one after the other: the snapshot floor, the restore
// floor (its backup copy included) and our restore.
void BM_Restore(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> ours, snapshot_floor, restore_floor, floor_backup, floor_replace_only;
  for (auto _ : state) {
    snapshot_floor.push_back(time_sqlite3(fresh_copy(f), kFloorSnapshot));
    auto copy = fresh_copy(f);
    floor_backup.push_back(time_sqlite3(copy, kFloorBackup));
    floor_replace_only.push_back(time_sqlite3(copy, floor_replace(f.base)));
    restore_floor.push_back(floor_backup.back() + floor_replace_only.back());
    auto start = Clock::now();
    auto r = versions::restore_version(f.project, f.base);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.SetIterationTime(ours.back() / 1000);
    if (!r) state.SkipWithError(r.error().cause.c_str());
    drop_newer_versions(f);
    (void)f.project.db.execute(
        "UPDATE annotations SET data_json = '[1,1,2,2]' WHERE id IN "
        "(SELECT MIN(id) FROM annotations WHERE image_id <= ?1 GROUP BY image_id)",
        int64_t{kChanged});
  }
  state.counters["snapshot_floor_ms"] = median(snapshot_floor);
  state.counters["restore_floor_ms"] = median(restore_floor);
  state.counters["restore_floor_backup_ms"] = median(floor_backup);
  state.counters["restore_floor_replace_ms"] = median(floor_replace_only);
  state.counters["ratio_snapshot_floor"] = median(ours) / median(snapshot_floor);
  state.counters["ratio_restore_floor"] = median(ours) / median(restore_floor);
}

}  // namespace

BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
