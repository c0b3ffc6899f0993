/*
 * Pre-labels the waiting images through the platform and stores the resulting shapes as
 * annotations. run_ai_prelabel_all picks the way by model: the two mode words go image by image on
 * the calling thread, other models go through run_batch_prelabel. There, workers claim batches
 * from a shared counter, post them and send outcomes through a channel, while the calling thread
 * alone outlines and stores. The first error raises a shared stop signal, and the channel is then
 * drained until the workers have left.
 */
#include "ai/prelabel.hpp"

#include <thread>
#include <unordered_map>

#include "ai/detect.hpp"
#include "ai/rules.hpp"
#include "annotations/store.hpp"
#include "i18n/translate.hpp"
#include "training/predict.hpp"
#include "training/sam.hpp"
#include "vistary/detections.hpp"
#include "vistary/platform.hpp"

namespace tagloom::ai {

void StopSignal::raise() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise a waiter that has just read
    // false but is not yet asleep could miss the notification and sleep its full time.
    std::lock_guard lock(mu_);
    flag_.store(true);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a signal raised earlier returns true at once, and
  // spurious wake-ups do not end the wait.
  return cv_.wait_for(lock, d, [&] { return flag_.load(); });
}

void sleep_unless_stopped(std::chrono::milliseconds d, StopSignal& stop) { (void)stop.wait_for(d); }

void OutcomeChannel::send(BatchOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(outcome));
  }
  cv_.notify_one();
}

void OutcomeChannel::leave() {
  {
    std::lock_guard lock(mu_);
    // The guard keeps the unsigned count from wrapping below zero, which would leave the receiver
    // waiting for good.
    if (senders_ > 0) --senders_;
  }
  // The receiver has to wake even though nothing was queued, since the last departure is what
  // closes the channel.
  cv_.notify_all();
}

std::optional<BatchOutcome> OutcomeChannel::receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  // The queue is looked at before the sender count, so outcomes sent just before the last sender
  // left are still delivered.
  if (queue_.empty()) return std::nullopt;
  BatchOutcome o = std::move(queue_.front());
  queue_.pop_front();
  return o;
}

PostResult post_detect_with_retry(BatchRun& run, const json& request) {
  // Serialised once, as each attempt posts the same body.
  std::string body = dump_json(request);
  std::chrono::milliseconds wait = kFirstWait;
  for (int attempt = 0;; ++attempt) {
    // A stopped run's answers are discarded anyway: spend no more of the user's quota on them.
    // The text is never shown: the stop is raised only after the run's first error.
    if (run.stop.raised()) return fail(AppError::message("stopped"));
    auto r = run.post(run.base + "/v1/detect", body, kSingleTimeout);
    // Only a 429 is tried again; success and other failures return at once. Attempts count from 0,
    // so the 429 of attempt 5 is returned to the caller, after 2 + 4 + 8 + 16 + 30 = 60 seconds of
    // waiting.
    if (r || r.error().http_status != 429 || attempt >= kRetryLimit) return r;
    run.sleep(wait, run.stop);
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestWait);
  }
}

namespace {

json detections_of(const json& element) {
  if (!element.is_object()) return json(nullptr);
  auto it = element.find("detections");
  return it == element.end() ? json(nullptr) : *it;
}

// Encodes one batch, posts it and pairs the answers with their images. A failure at any point
// becomes the outcome of the whole batch, including answers already received for its other images.
BatchOutcome run_one_batch(BatchRun& run, size_t start, size_t count) {
  struct Noted {
    int64_t id;
    double w, h;
  };
  // Remembers id and size in request order, because answers are matched to images by position
  // alone.
  std::vector<Noted> noted;
  json requests = json::array();
  for (size_t i = start; i < start + count; ++i) {
    auto image = vistary::encode_image_data_url(run.items[i].path);
    // One image that cannot be encoded fails the batch before anything is posted.
    if (!image) return image.error();
    json o = json::object();
    o["image"] = std::move(image->data_url);
    o["minConfidence"] = run.conf;
    o["model"] = run.model;
    requests.push_back(std::move(o));
    noted.push_back({run.items[i].id, image->width, image->height});
  }

  json answers;
  auto r = run.post(run.base + "/v1/detect/batch", dump_json(requests), kBatchTimeout);
  if (r) {
    if (!r->is_array()) return AppError::message(i18n::translate("澄眺 AI 批量识别返回的格式不对"));
    answers = std::move(*r);
  } else if (r.error().http_status == 429) {
    // A rate-limited batch is split: after one wait of 2 seconds its images are posted singly, in
    // the same order, so that position still identifies the image. Each of them starts its own
    // retry schedule.
    run.sleep(kFirstWait, run.stop);
    answers = json::array();
    for (const auto& one : requests) {
      auto single = post_detect_with_retry(run, one);
      if (!single) return single.error();
      answers.push_back(std::move(*single));
    }
  } else {
    return r.error();
  }

  std::vector<ImageReply> out;
  // Stops at the shorter of the two lists: surplus answers are ignored, and images without an
  // answer get no reply.
  for (size_t i = 0; i < noted.size() && i < answers.size(); ++i)
    out.push_back({noted[i].id, noted[i].w, noted[i].h, detections_of(answers[i])});
  return out;
}

}  // namespace

void detect_batch_worker(BatchRun& run, OutcomeChannel& out) {
  for (;;) {
    if (run.stop.raised()) break;
    // The atomic increment gives each index to one worker only. The counter may run past the end,
    // as every worker that finds nothing left has still incremented it.
    size_t idx = run.next.fetch_add(1);
    if (idx >= run.batches.size()) break;
    auto [start, count] = run.batches[idx];
    out.send(run_one_batch(run, start, count));
  }
  // Must follow the worker's last send; leaving earlier could close the channel while an outcome
  // is still to come.
  out.leave();
}

Result<training::PrelabelSummary> run_batch_prelabel(state::Project& project, const runtime::Runtime& rt,
                                                     training::Predictor& predictor,
                                                     const std::vector<training::PrelabelImage>& items,
                                                     const std::string& base, const std::string& model, double conf,
                                                     lib::ProgressEmitter& progress, const training::LogSink& log,
                                                     const CloudPrelabelDeps& deps) {
  training::PrelabelSummary sum;
  const uint64_t n = items.size();
  if (n == 0) {
    progress(0, 0);
    return sum;
  }
  BatchRun run{items, {}, {}, {}, base, model, conf, deps.post, deps.sleep};
  // Twenty images give the batches (0, 8), (8, 8) and (16, 4).
  for (size_t s = 0; s < items.size(); s += kBatchImages) run.batches.emplace_back(s, std::min(kBatchImages, items.size() - s));
  const size_t workers = std::min(run.batches.size(), kBatchWorkers);
  // The count must equal the number of leave calls: too high and receive never ends, too low and
  // it may end before all outcomes are in.
  OutcomeChannel channel(workers);

  // Shapes are kept within the image as the catalogue sizes it, as the editor saves them.
  std::unordered_map<int64_t, std::pair<uint32_t, uint32_t>> size_of;
  for (const auto& it : items) size_of[it.id] = {it.width, it.height};
  uint64_t received = 0;
  std::optional<std::string> first_error;
  auto stop_with = [&](const AppError& e) {
    // Keeps the first error only, since later ones may merely be the "stopped" answers that the
    // stop itself causes.
    if (!first_error) first_error = format_error(e);
    run.stop.raise();
  };
  {
    // The threads live in this inner scope so that their destructors join them while run and
    // channel, which they use by reference, still exist.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    try {
      for (size_t i = 0; i < workers; ++i) threads.emplace_back([&] { detect_batch_worker(run, channel); });
    } catch (...) {
      // Those that started still end; the ones that did not will never leave the channel.
      for (size_t i = threads.size(); i < workers; ++i) channel.leave();
      run.stop.raise();
      throw;
    }
    // The loop goes on after an error: it ends when the workers have left, not when the stop is
    // raised.
    while (auto outcome = channel.receive()) {
      if (auto* e = std::get_if<AppError>(&*outcome)) {
        stop_with(*e);
        continue;
      }
      for (auto& reply : std::get<std::vector<ImageReply>>(*outcome)) {
        ++received;
        // Replies arriving after an error are counted for the progress but not stored.
        if (first_error) continue;
        auto found = vistary::detections_to_boxes(reply.detections, reply.width, reply.height);
        // The negated comparison also drops a confidence that is NaN, which a plain "less than"
        // would keep.
        std::erase_if(found, [&](const training::PlatformDetection& d) { return !(d.confidence >= conf); });
        // An image without detections is left untouched and does not count as pre-labelled.
        if (found.empty()) continue;
        // The lambda gives TRY a scope of its own: a failure comes back as a status, so the stop
        // can be raised instead of leaving the function with workers still running.
        auto stored = [&]() -> Status {
          auto d = TRY(training::sam_outline_boxes(project, rt, predictor, reply.image_id, found, log));
          // Two sizes are in play: the one noted at encoding places the boxes above, the
          // catalogue's bounds the stored shapes here.
          auto [w, h] = size_of[reply.image_id];
          auto rows = TRY(training::predictions_to_annotations(project, d, conf, "ai", w, h));
          if (rows.empty()) return {};
          TRY(annotations::replace_model_annotations(project, reply.image_id, rows));
          sum.images += 1;
          sum.boxes += rows.size();
          return {};
        }();
        if (!stored) stop_with(stored.error());
      }
      progress(std::min(received, n), n);
    }
  }  // every worker has ended here
  // Images stored before the error keep their annotations; the message tells how many.
  if (first_error)
    return fail(AppError::message(i18n::tr("批量预标注中途停下，已预标注 {done} 张：{e}",
                                           {{"done", std::to_string(sum.images)}, {"e", *first_error}})));
  log(i18n::tr("澄眺 AI 批量预标注完成：{images} 张图、{boxes} 个目标",
               {{"images", std::to_string(sum.images)}, {"boxes", std::to_string(sum.boxes)}}));
  return sum;
}

PlatformPoster vistary_poster(std::string key) {
  // The closure owns its key and only reads it, which matters because both workers call the same
  // poster at once.
  return [key = std::move(key)](const std::string& url, const std::string& body, std::chrono::seconds route) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {vistary::bearer_header(key), "Content-Type: application/json; charset=utf-8"};
    req.body = body;
    return vistary::platform_reply_json(vistary::send_platform(std::move(req), route));
  };
}

namespace {

Result<training::PrelabelSummary> run_mode_prelabel(state::Project& project, const runtime::Runtime& rt,
                                                    training::Predictor& predictor,
                                                    const vistary::PlatformCredentials& creds,
                                                    const std::string& model, double conf,
                                                    lib::ProgressEmitter& progress, const training::LogSink& log) {
  // Read once before the loop, so one set of rules applies to the whole run.
  auto rules = TRY(load_rules(project));
  auto items = TRY(training::query_unlabelled_todo_images(project));
  const uint64_t n = items.size();
  progress(0, n);
  training::PrelabelSummary sum;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    auto outlined = [&]() -> Result<training::Detections> {
      auto found = TRY(detect_image_cloud(creds, item.path, model, conf, rules));
      return training::sam_outline_boxes(project, rt, predictor, item.id, found, log);
    }();
    // The first failing image ends the run, and earlier results stay stored. Its number counts
    // from 1, so index 4 is reported as image 5.
    if (!outlined)
      return fail(AppError::message(i18n::tr("第 {n} 张出错，已预标注 {done} 张：{e}",
                                             {{"n", std::to_string(i + 1)},
                                              {"done", std::to_string(sum.images)},
                                              {"e", format_error(outlined.error())}})));
    auto rows = TRY(training::predictions_to_annotations(project, *outlined, conf, "ai", item.width, item.height));
    if (!rows.empty()) {
      TRY(annotations::replace_model_annotations(project, item.id, rows));
      sum.images += 1;
      sum.boxes += rows.size();
    }
    progress(i + 1, n);
  }
  return sum;
}

}  // namespace

Result<training::PrelabelSummary> run_ai_prelabel_all(state::Project& project, const runtime::Runtime& rt,
                                                      training::Predictor& predictor, const std::string& model,
                                                      double conf, lib::ProgressEmitter& progress,
                                                      const training::LogSink& log) {
  auto creds = TRY(vistary::require_api_key(rt.roaming_dir));
  // The mode words need the project's rules, which run_mode_prelabel loads; the batch requests
  // carry only image, confidence and model.
  if (model == kModeClasses || model == kModeLlm)
    return run_mode_prelabel(project, rt, predictor, creds, model, conf, progress, log);
  auto items = TRY(training::query_unlabelled_todo_images(project));
  CloudPrelabelDeps deps;
  deps.post = vistary_poster(creds.key);
  return run_batch_prelabel(project, rt, predictor, items, creds.base, model, conf, progress, log, deps);
}

}  // namespace tagloom::ai
