/*
 * Looks a model id up in a fixed table built at compile time and returns a copy of the name beside
 * it, or of the id when no entry matches.
 */
#include "training/model_names.hpp"

#include <array>
#include <utility>

namespace tagloom::training {

namespace {
// The names are product names, the same in every language.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kModelNames{{
    {"yolox_nano", "YOLOX-Nano"},
    {"yolox_tiny", "YOLOX-Tiny"},
    {"yolox_s", "YOLOX-S"},
    {"yolox_m", "YOLOX-M"},
    {"yolox_l", "YOLOX-L"},
    {"frcnn_mobilenet", "Faster R-CNN MobileNetV3"},
    {"frcnn_resnet50", "Faster R-CNN ResNet50 v2"},
    {"retinanet_r50", "RetinaNet ResNet50 v2"},
    {"fcos_r50", "FCOS ResNet50"},
    {"ssdlite", "SSDLite MobileNetV3"},
    {"maskrcnn_r50", "Mask R-CNN ResNet50"},
    {"maskrcnn_r50_v2", "Mask R-CNN ResNet50 v2"},
    {"keypointrcnn_r50", "Keypoint R-CNN ResNet50"},
    {"cls_mobilenet", "MobileNetV3 Large"},
    {"cls_efficientnet", "EfficientNet-B0"},
    {"cls_resnet50", "ResNet50"},
}};
}  // namespace

std::string model_display_name(std::string_view model) {
  // Ids must match whole and in case: "fcos_r50" gives "FCOS ResNet50", while "FCOS_R50" falls
  // through and is returned unchanged.
  for (auto& [id, name] : kModelNames)
    if (id == model) return std::string(name);
  return std::string(model);
}

}  // namespace tagloom::training
