#pragma once
// One annotation of one image, its shape rules and its JSON forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json_decode.hpp"
#include "support/json_strict.hpp"

namespace tagloom::annotations {

struct Annotation {
  std::optional<int64_t> label_id;
  std::string type;  // "bbox", "polygon", "mask", "keypoints" or "tag"
  json data;
  std::optional<double> score;
  std::string source = "manual";
};

struct KeypointsData {
  double box[4] = {0, 0, 0, 0};
  std::vector<double> kpts;  // x, y, v triples
};

// An object with "box" (4 finite numbers) and "kpts" (finite numbers, a multiple of 3).
std::optional<KeypointsData> decode_keypoints_data(const json& data);
// The shape checks against a W x H image; every coordinate may reach one pixel beyond each edge.
Status validate_annotation(const Annotation& a, uint32_t width, uint32_t height);

// From an object (or a 3-5 element array); the error text names the field and the fault.
std::expected<Annotation, std::string> decode_annotation(const json& v);
json annotation_to_json(const Annotation& a);
json annotations_to_json(const std::vector<Annotation>& list);
sorted_json annotations_value(const std::vector<Annotation>& list);

}  // namespace tagloom::annotations

namespace tagloom::support {
template <>
struct ArgDecode<annotations::Annotation> {
  static std::expected<annotations::Annotation, std::string> decode(const json& v) {
    return annotations::decode_annotation(v);
  }
};
}  // namespace tagloom::support
