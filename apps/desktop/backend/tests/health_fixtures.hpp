/*
 * Gives a test a state::Project on a real database file, so code under test can read rows through
 * the same project->db that the helpers write to. Images and annotations get their ids from the
 * database and return them for later calls, while a label's id is chosen by the caller. The
 * helpers call value() on each insert so that a refused row is not passed over.
 */
#pragma once
// A project database in a temporary folder, filled row by row for the health and quality tests.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harness_client.hpp"
#include "i18n/translate.hpp"
#include "images/project_db.hpp"
#include "state/project.hpp"

namespace tagloom::testkit {

class HealthProject {
 public:
  HealthProject() {
    i18n::set_language("zh");
    project = std::make_shared<state::Project>();
    project->folder = dir.path();
    project->task = "detect";
    project->db = images::open_project_db(dir / "annotations.db").value();
  }
  // A row with a 32-digit content hash made from the id; the file itself is up to the test.
  int64_t add_image(const std::string& status, uint32_t w = 100, uint32_t h = 100, std::string path = "",
                    std::string hash = "") {
    // The counter moves even when path and hash are given, so generated names are not reused. The
    // first image defaults to "images/1.png" and a hash of 31 zeros and a 1.
    ++next_;
    if (path.empty()) path = "images/" + std::to_string(next_) + ".png";
    if (hash.empty()) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%032x", next_);
      hash = buf;
    }
    project->db
        .execute("INSERT INTO images (path, width, height, hash, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
                 path, w, h, hash, status)
        .value();
    return project->db.last_insert_rowid();
  }
  void add_label(int64_t id, const std::string& name, int64_t sort = 0, const std::string& color = "#ff0000") {
    project->db.execute("INSERT INTO labels (id, name, color, sort) VALUES (?1, ?2, ?3, ?4)", id, name, color, sort)
        .value();
  }
  // The data text is stored without being parsed here, so a test can also supply unusual shapes.
  int64_t add_annotation(int64_t image, std::optional<int64_t> label, const std::string& type,
                         const std::string& data) {
    project->db
        .execute("INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) VALUES "
                 "(?1, ?2, ?3, ?4, 0, 0)",
                 image, label, type, data)
        .value();
    return project->db.last_insert_rowid();
  }
  int64_t box(int64_t image, std::optional<int64_t> label, double x, double y, double w, double h) {
    return add_annotation(image, label, "bbox", dump_json(json::array({x, y, w, h})));
  }
  std::filesystem::path root() const { return dir.path(); }

  // Declared before the project so that it is destroyed after it, once this object's hold on the
  // open database is gone.
  TempDir dir;
  std::shared_ptr<state::Project> project;

 private:
  unsigned next_ = 0;
};

}  // namespace tagloom::testkit
