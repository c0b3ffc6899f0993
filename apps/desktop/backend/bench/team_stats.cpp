// team_stats over 50 members and 1,000,000 activity rows, against the sqlite3 program computing
// the same figures with one GROUP BY query per figure on a copy of the database, in one run:
//   bench_team_stats [ROWS]
// Also the cost of one password hash, and the sign-in time for an unknown name against a wrong password. Prints the times and the ratio (target: ≤ 3×, ≤ 10 ms).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "images/project_dir.hpp"
#include "support/process.hpp"
#include "team/member_store.hpp"
#include "team/passwords.hpp"
#include "team/stats.hpp"

using namespace tagloom;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// For calls that return a Status; the ok lambda in main does the same for those returning a row
// count or id.
void check(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().cause);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  // The process id keeps simultaneous runs apart, and the removal clears what an earlier run with
  // the same id left.
  fs::path root = fs::temp_directory_path() / ("tagloom-bench-team-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  {
    auto p = images::create_project_dir(root, "bench", "detect");
    if (!p) throw std::runtime_error(p.error().cause);
    auto project = *p;
    auto& db = project->db;
    // One transaction around all the inserts, so SQLite commits once rather than once per row.
    check(db.exec_batch("BEGIN"), "begin");
    auto ok = [](Result<int64_t> r, const char* what) {
      if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().cause);
    };
    // Every fifth member is a reviewer: 10 reviewers and 40 annotators, with ids 1 to 50.
    for (int i = 1; i <= 50; ++i)
      ok(db.execute("INSERT INTO members (id, name, role, pass_hash, salt, created_at) VALUES (?1, ?2, ?3, '', '', 0)",
                    int64_t{i}, "m" + std::to_string(i), i % 5 == 0 ? "reviewer" : "annotator"),
         "member");
    // i % 51 gives 0 to 50, and 0 matches no member inserted above, so that group exists in the
    // data too.
    for (int i = 1; i <= 20000; ++i)
      ok(db.execute("INSERT INTO images (id, path, width, height, hash, assignee, created_at) VALUES (?1, ?2, 1, 1, 'h', ?3, 0)",
                    int64_t{i}, "i" + std::to_string(i), int64_t{i % 51}),
         "image");
    // Image ids run from 1 to 20000 and the loop passes over them three times, so each image gets
    // exactly three annotations.
    for (int i = 1; i <= 60000; ++i)
      ok(db.execute("INSERT INTO annotations (image_id, type, data_json, created_at, updated_at) VALUES (?1, 'bbox', '[]', 0, 0)",
                    int64_t{1 + i % 20000}),
         "annotation");
    // A fixed seed, and plain modulo instead of a library distribution, give the same rows in
    // every run.
    std::mt19937 rng(7);
    // Repeats act as weights: save is drawn for about 3 rows in 7, each other action for about 1
    // in 7.
    const char* actions[] = {"save", "save", "save", "submit", "pass", "reject", "login"};
    auto ins = *db.prepare(
        "INSERT INTO activity (member_id, image_id, action, target, objects, detail, created_at) VALUES (?1, ?2, ?3, ?4, 0, '', ?5)");
    for (long i = 0; i < rows; ++i) {
      int64_t member = static_cast<int64_t>(rng() % 51);
      std::string action = actions[rng() % 7];
      // Stays empty unless the action is pass or reject, the two actions the queries below group
      // by target.
      std::optional<int64_t> target;
      if (action == "pass" || action == "reject") target = static_cast<int64_t>(rng() % 51);
      ins.reset();
      // Rows are 3 apart in time and spread over 51 members, so one member's rows are about 153
      // apart on average, with gaps on both sides of the 301 used in the last query.
      check(ins.bind_all(member, static_cast<int64_t>(1 + rng() % 20000), action, target, static_cast<int64_t>(i * 3)), "bind");
      check(ins.run(), "activity");
    }
    check(db.exec_batch("COMMIT"), "commit");

    // Covers every row: with 1,000,000 rows the last is at 2,999,997 and the range ends at
    // 3,000,000.
    const int64_t from = 0, to = rows * 3;
    auto t0 = Clock::now();
    auto stats = team::member_stats(*project, from, to, "host");
    double ours = ms_since(t0);
    if (!stats) throw std::runtime_error(stats.error().cause);

    // Moves the write-ahead log into the main file, since only that file is copied next.
    check(db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    fs::copy_file(root / "bench" / "annotations.db", root / "copy.db");
    std::string range = " created_at BETWEEN " + std::to_string(from) + " AND " + std::to_string(to);
    // A member's repeated submits of one image count once: two distinct images give 2 images and 6
    // annotations. In the last query the first row of a member has a NULL gap, which falls to ELSE
    // 0; times 0, 150 and 600 give gaps of 150 and 450, and a sum of 150.
    std::string sql =
        "SELECT assignee, COUNT(*) FROM images GROUP BY assignee;"
        "SELECT member_id, COUNT(DISTINCT image_id) FROM activity WHERE action = 'submit' AND" + range + " GROUP BY member_id;"
        "SELECT s.member_id, COUNT(*) FROM (SELECT DISTINCT member_id, image_id FROM activity WHERE action = 'submit' AND" + range +
        ") s JOIN annotations a ON a.image_id = s.image_id GROUP BY s.member_id;"
        "SELECT target, COUNT(*) FROM activity WHERE action = 'pass' AND" + range + " GROUP BY target;"
        "SELECT target, COUNT(*) FROM activity WHERE action = 'reject' AND" + range + " GROUP BY target;"
        "SELECT member_id, COUNT(*) FROM activity WHERE action IN ('pass', 'reject') AND" + range + " GROUP BY member_id;"
        "SELECT member_id, SUM(CASE WHEN gap < 301 THEN gap ELSE 0 END) FROM (SELECT member_id, created_at - LAG(created_at) "
        "OVER (PARTITION BY member_id ORDER BY created_at) AS gap FROM activity WHERE" + range + ") GROUP BY member_id;";
    auto t1 = Clock::now();
    // The time includes starting the program and opening the copy, not just the queries.
    auto run = run_captured(ProcessBuilder("sqlite3", {(root / "copy.db").string(), sql}));
    double theirs = ms_since(t1);
    if (!run || !run->status.success()) throw std::runtime_error("sqlite3 failed");

    auto t2 = Clock::now();
    const int hashes = 20;
    for (int i = 0; i < hashes; ++i) (void)team::hash_password("0123456789abcdef0123456789abcdef", "password" + std::to_string(i));
    double per_hash = ms_since(t2) / hashes;

    // The sign-in must take as long for an unknown name as for a wrong password.
    if (!team::add_member(*project, "signin", "annotator", "right password")) throw std::runtime_error("add member");
    // The middle of 15 sorted times, t[7], so a few slow calls do not shift the figure.
    auto median_ms = [&](const char* name) {
      std::vector<double> t;
      for (int i = 0; i < 15; ++i) {
        auto s0 = Clock::now();
        (void)team::check_member_password(*project, name, "wrong password");
        t.push_back(ms_since(s0));
      }
      std::sort(t.begin(), t.end());
      return t[t.size() / 2];
    };
    // "signin" was added just above, after both statistics timings; "nobody" is in no inserted
    // row, so it takes the unknown-name path.
    double wrong = median_ms("signin"), unknown = median_ms("nobody");

    std::printf("team_stats: %ld activity rows, 50 members\n", rows);
    // A ratio above 1 means member_stats took longer than sqlite3. The targets are only printed
    // beside the figures and do not affect the exit code.
    std::printf("  member_stats   %9.1f ms\n  sqlite3 GROUP BY %7.1f ms\n  ratio          %9.2f× (target ≤ 3×)\n", ours, theirs,
                ours / theirs);
    std::printf("hash_password    %9.2f ms per call (target ≤ 10 ms)\n", per_hash);
    std::printf("sign-in median   %9.2f ms wrong password, %.2f ms unknown name (ratio %.2f, target within 1.5)\n", wrong,
                unknown, unknown / wrong);
  }
  // The project and its prepared statement are locals of the block above, so they are destroyed
  // before their files are removed.
  fs::remove_all(root);
  return 0;
}
