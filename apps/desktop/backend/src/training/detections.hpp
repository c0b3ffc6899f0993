#pragma once
// A model's prediction for one image: by class index as the worker returns it, and by label id.
#include <cstdint>
#include <string>
#include <vector>

namespace tagloom::training {

struct BoxDetection {
  int64_t label_id = 0;
  double x = 0, y = 0, w = 0, h = 0;
  double score = 0;
};
struct PolygonDetection {
  std::vector<double> points;  // x1, y1, x2, y2, ...
  int64_t label_id = 0;
  double score = 0;
};
struct TagDetection {
  int64_t label_id = 0;
  double score = 0;
};
struct PoseDetection {
  std::vector<double> kpts;  // x, y, v triples
  double x = 0, y = 0, w = 0, h = 0;
  int64_t label_id = 0;
  double score = 0;
};

struct Detections {
  std::vector<BoxDetection> boxes;
  std::vector<PolygonDetection> polygons;
  std::vector<TagDetection> tags;
  std::vector<PoseDetection> poses;
};

// The worker's form: a box carries its class as a float, the others as a non-negative integer.
struct ModelBox {
  double cls = 0;
  double x = 0, y = 0, w = 0, h = 0;
  double score = 0;
};
struct ModelPolygon {
  std::vector<double> points;
  uint64_t cls = 0;
  double score = 0;
};
struct ModelTag {
  uint64_t cls = 0;
  double score = 0;
};
struct ModelPose {
  std::vector<double> kpts;
  double x = 0, y = 0, w = 0, h = 0;
  uint64_t cls = 0;
  double score = 0;
};
struct ModelPrediction {
  std::vector<ModelBox> boxes;
  std::vector<ModelPolygon> polygons;
  std::vector<ModelTag> tags;
  std::vector<ModelPose> poses;
};

// A detection of the vision platform, in image pixels.
struct PlatformDetection {
  std::string name;  // class name
  double x = 0, y = 0, w = 0, h = 0;
  double confidence = 0;
};

}  // namespace tagloom::training
