/*
 * Times a partial download of one torch wheel from the mirror and then from the official index,
 * and names the source to use. The newest version on the official page decides the file, so both
 * sides are measured on the same name. The two downloads run one after the other and do not
 * compete for bandwidth. A failed measurement becomes an empty speed, while an unusable variant or
 * official page fails the whole probe.
 */
#include "runtime/speed_test.hpp"

#include <cmath>

#include "i18n/translate.hpp"
#include "support/http.hpp"
#include "runtime/wheel_index.hpp"

namespace tagloom::runtime {

namespace {
constexpr uint64_t kSampleBytes = 20971520;  // 20 MiB
constexpr uint64_t kLeastBytes = 65536;

json speed_json(const std::optional<double>& v) {
  // JSON has no NaN or infinity, so such a speed is written as null, like a missing one.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
}  // namespace

json speed_test_to_json(const SpeedTestResult& r) {
  return json{{"china", speed_json(r.china)}, {"official", speed_json(r.official)}, {"recommend", r.recommend}};
}

std::optional<double> measure_download_speed(const std::string& url, const SpeedLimits& limits) {
  using Clock = std::chrono::steady_clock;
  uint64_t total = 0;
  Clock::time_point start;
  bool head = false;
  HttpLimits http;
  http.total = limits.request;
  http.connect = limits.request;
  // The outcome does not matter: a break or the time limit still leaves the bytes counted so far.
  (void)http_stream(
      url, {"Range: bytes=0-" + std::to_string(kSampleBytes - 1)}, http,
      [&](const HttpHead&) -> Status {
        head = true;
        // The clock starts at the response head, which keeps connecting and waiting for the server
        // out of the speed.
        start = Clock::now();
        return {};
      },
      [&](std::string_view piece) -> Result<HttpFlow> {
        // Tested before the piece is added: bytes that arrive after the reading time are dropped.
        if (Clock::now() - start >= limits.reading) return HttpFlow::Stop;
        total += piece.size();
        // Also ends the transfer when a server ignores the Range header and sends the whole wheel.
        return total >= kSampleBytes ? HttpFlow::Stop : HttpFlow::More;
      });
  if (!head || total < kLeastBytes) return std::nullopt;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 20971520 bytes in 4 seconds are 20 MiB / 4 = 5.0. The floor of one millisecond prevents a
  // division by zero.
  return static_cast<double>(total) / 1048576.0 / std::max(seconds, 0.001);
}

std::string recommend_source(const std::optional<double>& china, const std::optional<double>& official) {
  // Official must be strictly faster or the only one measured. 5.0 against 5.0 gives "china", and
  // so do two missing speeds.
  if (official && (!china || *official > *china)) return "official";
  return "china";
}

Result<SpeedTestResult> probe_download_speed(const std::string& variant, const SpeedLimits& limits) {
  if (variant == "mps")
    return fail(AppError::message(i18n::translate("macOS 上 PyTorch 从 PyPI 安装，不需要测速；在国内选「国内镜像」即可")));
  // The variant goes into addresses: anything else is no variant the index can have.
  if (!is_safe_variant(variant)) return fail(AppError::message(i18n::tr("没有找到适合的 {variant} 版本", {{"variant", variant}})));
  std::string base = official_variant_base(variant);
  auto page = http_get_text(base + "/torch/");
  if (!page) return fail(AppError::message(i18n::tr("无法访问 PyTorch 下载站：{e}", {{"e", format_error(page.error())}})));
  auto versions = pick_torch_wheel(*page, variant);
  if (versions.empty()) return fail(AppError::message(i18n::tr("没有找到适合的 {variant} 版本", {{"variant", variant}})));
  // The versions are ascending and not empty at this point, so the last is the newest.
  std::string file = wheel_address_name("torch", versions.back(), variant);
  SpeedTestResult r;
  r.china = measure_download_speed(mirror_variant_base(variant) + "/" + file, limits);
  r.official = measure_download_speed(base + "/" + file, limits);
  r.recommend = recommend_source(r.china, r.official);
  return r;
}

}  // namespace tagloom::runtime
