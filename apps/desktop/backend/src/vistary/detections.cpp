/*
 * Converts detection boxes given in thousandths of a picture into pixel boxes, and turns a local
 * picture into a JPEG data URL. The list reader calls the element reader, which calls the box
 * reader and the score reader; an element either yields a complete detection or is dropped without
 * affecting its neighbours. No state is kept between calls. The encoder returns the size it had
 * before its own downscaling, so boxes scaled by that size fit the full picture rather than the
 * uploaded one.
 */
#include "vistary/detections.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/translate.hpp"
#include "images/decode.hpp"
#include "images/encode.hpp"
#include "images/thumbnail.hpp"
#include "support/base64.hpp"
#include "support/fs_util.hpp"

namespace tagloom::vistary {

namespace {
constexpr uint32_t kLongestSide = 2048;

double hundredths(double v) { return std::round(v * 100) / 100; }
double clamp_to(double v, double size) { return std::min(size, std::max(0.0, v)); }
}  // namespace

std::optional<PixelBox> read_detection_box(const json& value, double width, double height) {
  if (!value.is_array()) return std::nullopt;
  std::vector<double> n;
  for (auto& e : value)
    if (e.is_number()) n.push_back(e.get<double>());
  if (n.size() != 4) return std::nullopt;
  // With a width of 1920, 250 becomes 480, while 1100 becomes 2112 and is cut to 1920.
  double x1 = clamp_to(n[0] / 1000 * width, width), x2 = clamp_to(n[2] / 1000 * width, width);
  double w = x2 - x1;
  // A reversed pair gives a negative difference and is dropped here. The negated form also drops
  // NaN, which a plain "less than 2" test would let through.
  if (!(w >= 2.0)) return std::nullopt;
  double y1 = clamp_to(n[1] / 1000 * height, height), y2 = clamp_to(n[3] / 1000 * height, height);
  double h = y2 - y1;
  if (!(h >= 2.0)) return std::nullopt;
  return PixelBox{hundredths(x1), hundredths(y1), hundredths(w), hundredths(h)};
}

std::optional<PlatformDetection> read_detection(const json& element, double width, double height) {
  if (!element.is_object()) return std::nullopt;
  auto box = read_detection_box(element.contains("box") ? element["box"] : json(nullptr), width, height);
  if (!box) return std::nullopt;
  PlatformDetection d;
  if (element.contains("name") && element["name"].is_string())
    d.name = element["name"].get<std::string>();
  else if (element.contains("label") && element["label"].is_string())
    d.name = element["label"].get<std::string>();
  else
    return std::nullopt;
  d.x = box->x;
  d.y = box->y;
  d.w = box->w;
  d.h = box->h;
  d.confidence = detection_score(element);
  return d;
}

double detection_score(const json& element) {
  auto c = element.is_object() ? element.find("confidence") : element.end();
  if (c == element.end() || !c->is_number()) return 1.0;
  double v = c->get<double>();
  // A server may send anything, 1e308 among it; a score outside [0, 1] would sort and filter wrongly.
  return v >= 1 ? 1.0 : v > 0 ? v : 0.0;
}

std::vector<PlatformDetection> detections_to_boxes(const json& value, double width, double height) {
  std::vector<PlatformDetection> out;
  if (!value.is_array()) return out;
  for (auto& e : value)
    if (auto d = read_detection(e, width, height)) out.push_back(std::move(*d));
  return out;
}

Result<EncodedImage> encode_image_data_url(const std::filesystem::path& file) {
  auto bytes = TRY(read_file(file));
  // A JPEG may decode at a reduced scale, never below the size it is sent at.
  images::DecodeOptions opt;
  opt.fit_side = kLongestSide;
  opt.oversample = 1;
  auto decoded = TRY(images::decode_image(bytes, file, opt));
  // Releases the compressed bytes before the conversion and resize below allocate their own
  // buffers.
  bytes = std::string();
  uint32_t W = decoded.width, H = decoded.height;
  uint32_t tw = W, th = H;
  if (std::max(W, H) > kLongestSide) {
    // 4000 × 3000 gives a ratio of 0.512 and so 2048 × 1536.
    double ratio = std::min(double(kLongestSide) / W, double(kLongestSide) / H);
    // A thin strip can round to nothing: 10000 × 2 has a ratio of 0.2048 and a height of 0.41,
    // which the floor of 1 keeps as one row.
    tw = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(W * ratio)));
    th = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(H * ratio)));
  }
  images::DecodedImage rgb = images::to_rgb8(std::move(decoded.image));
  // Compares the pixels actually held, not W and H, because a reduced decode may already have the
  // target size.
  if (rgb.width != tw || rgb.height != th) rgb = images::resize_rgb8(rgb, tw, th);
  auto jpeg = images::encode_jpeg(rgb, 85);
  if (!jpeg) return fail(AppError::message(i18n::tr("图片编码失败：{e}", {{"e", jpeg.error().cause}})));
  return EncodedImage{"data:image/jpeg;base64," + base64_encode(*jpeg), double(W), double(H)};
}

}  // namespace tagloom::vistary
