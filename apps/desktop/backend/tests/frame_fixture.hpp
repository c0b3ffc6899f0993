/*
 * Makes a detection project in a temporary folder and fills its database directly, so code that
 * works on frame rows can be tested without picture files. Images come from add or frames, label
 * and insert_raw attach annotations by image id, and read and shapes return what was stored. A
 * setup call that fails throws, so a test does not run on with a half-made project.
 */
#pragma once
// A project whose images are frames: rows only (the pictures are never decoded), two classes,
// and helpers to label frames and read them back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "annotations/store.hpp"
#include "harness_client.hpp"
#include "images/project_dir.hpp"

namespace tagloom::testkit {

inline annotations::Annotation ann(std::string type, json data, std::string source = "manual",
                                   std::optional<int64_t> label = 1) {
  annotations::Annotation a;
  a.type = std::move(type);
  a.data = std::move(data);
  a.source = std::move(source);
  a.label_id = label;
  return a;
}

struct FrameProject {
  // Declared before project, so it is destroyed after it: the fixture lets go of the project
  // before the folder under it.
  TempDir dir;
  std::shared_ptr<state::Project> project;

  FrameProject() {
    auto p = images::create_project_dir(dir.path(), "p", "detect");
    if (!p) throw std::runtime_error(p.error().cause);
    project = *p;
    for (auto name : {"person", "car"})
      if (!project->db.execute("INSERT INTO labels (name, color) VALUES (?1, '#fff')", name))
        throw std::runtime_error("label");
  }

  int64_t add(const std::string& path, int w = 100, int h = 100) {
    // The path is also stored as the hash (?1 twice), so different paths get different hashes.
    auto r = project->db.execute(
        "INSERT INTO images (path, width, height, hash, created_at) VALUES (?1, ?2, ?3, ?1, 0)", path, w, h);
    if (!r) throw std::runtime_error(r.error().cause);
    return project->db.last_insert_rowid();
  }
  // `n` frames "<folder>/f000.jpg"... in order.
  std::vector<int64_t> frames(size_t n, const std::string& folder = "clip", int w = 100, int h = 100) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < n; ++i) {
      char name[32];
      // Three digits keep byte order equal to creation order for up to 1000 frames; f1000 would
      // sort before f101.
      std::snprintf(name, sizeof name, "/f%03zu.jpg", i);
      ids.push_back(add(folder + name, w, h));
    }
    return ids;
  }

  void label(int64_t id, const std::vector<annotations::Annotation>& list) {
    auto r = annotations::replace_annotations(*project, id, list);
    if (!r) throw std::runtime_error(r.error().cause);
  }
  // Bypasses the shape checks, for rows a save would refuse.
  void insert_raw(int64_t id, const std::string& type, const std::string& data, const std::string& source = "manual") {
    auto r = project->db.execute(
        "INSERT INTO annotations (image_id, type, data_json, source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 0, 0)",
        id, type, data, source);
    if (!r) throw std::runtime_error(r.error().cause);
  }
  annotations::ImageAnnotations read(int64_t id) {
    auto r = annotations::read_image_annotations(*project, id);
    if (!r) throw std::runtime_error(r.error().cause);
    return *r;
  }
  // type, source and data of each annotation, compactly: "bbox track [1.0,2.0,3.0,4.0]".
  std::vector<std::string> shapes(int64_t id) {
    std::vector<std::string> out;
    // dump() keeps the number type, so 1 and 1.0 give different strings.
    for (auto& a : read(id).annotations) out.push_back(a.type + " " + a.source + " " + a.data.dump());
    return out;
  }
};

}  // namespace tagloom::testkit
