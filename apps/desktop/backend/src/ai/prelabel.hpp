#pragma once
// Cloud pre-labelling of every waiting image without annotations: image by image for the two
// mode words, otherwise eight images to a batch request on at most two worker threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/progress.hpp"
#include "runtime/runtime.hpp"
#include "state/project.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/predictor.hpp"
#include "training/prelabel.hpp"

namespace tagloom::ai {

inline constexpr size_t kBatchImages = 8;
inline constexpr size_t kBatchWorkers = 2;
inline constexpr int kRetryLimit = 5;  // retries of one image after a 429
inline constexpr std::chrono::seconds kBatchTimeout{300}, kSingleTimeout{120};
inline constexpr std::chrono::seconds kFirstWait{2}, kLongestWait{30};

// A stop that can be waited on: a wait ends early once it is raised.
class StopSignal {
 public:
  void raise();
  bool raised() const { return flag_.load(); }
  // True when the signal was raised before `d` passed.
  bool wait_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One JSON POST to the platform with the key: the reply's JSON, or its failure, which carries the
// reply's HTTP status (0 when no reply came).
using PostResult = Result<json>;
using PlatformPoster =
    std::function<PostResult(const std::string& url, const std::string& body, std::chrono::seconds route)>;
// Waits `d`, or less when `stop` is raised meanwhile.
using StopSleeper = std::function<void(std::chrono::milliseconds d, StopSignal& stop)>;
void sleep_unless_stopped(std::chrono::milliseconds d, StopSignal& stop);

// One image's answer inside a batch outcome.
struct ImageReply {
  int64_t image_id = 0;
  double width = 0, height = 0;
  json detections;  // the answer's "detections", null when it has none
};
using BatchOutcome = std::variant<std::vector<ImageReply>, AppError>;

// Unbounded, first in first out; closes when the last sender has left.
class OutcomeChannel {
 public:
  explicit OutcomeChannel(size_t senders) : senders_(senders) {}
  void send(BatchOutcome outcome);
  void leave();
  // None once the channel is closed and drained.
  std::optional<BatchOutcome> receive();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BatchOutcome> queue_;
  size_t senders_;
};

struct BatchRun {
  const std::vector<training::PrelabelImage>& items;
  std::vector<std::pair<size_t, size_t>> batches;  // start and count in `items`
  std::atomic<size_t> next{0};
  StopSignal stop;
  std::string base, model;
  double conf = 0;
  PlatformPoster post;
  StopSleeper sleep;
};

// The 429 schedule of one image on the single-image route: waits of 2, 4, 8, 16 and 30 s, at most
// six requests. A raised stop ends it before the next request.
PostResult post_detect_with_retry(BatchRun& run, const json& request);
// Takes batches until none is left or the stop is raised; one outcome per batch.
void detect_batch_worker(BatchRun& run, OutcomeChannel& out);

// Posts through the platform's request layer with `key`.
PlatformPoster vistary_poster(std::string key);

struct CloudPrelabelDeps {
  PlatformPoster post;
  StopSleeper sleep = sleep_unless_stopped;
};

// The batch way over `items`, with the coordinator storing results as they arrive.
Result<training::PrelabelSummary> run_batch_prelabel(state::Project& project, const runtime::Runtime& rt,
                                                     training::Predictor& predictor,
                                                     const std::vector<training::PrelabelImage>& items,
                                                     const std::string& base, const std::string& model, double conf,
                                                     lib::ProgressEmitter& progress, const training::LogSink& log,
                                                     const CloudPrelabelDeps& deps);

// Reads the key, then the mode way or the batch way by `model`.
Result<training::PrelabelSummary> run_ai_prelabel_all(state::Project& project, const runtime::Runtime& rt,
                                                      training::Predictor& predictor, const std::string& model,
                                                      double conf, lib::ProgressEmitter& progress,
                                                      const training::LogSink& log);

}  // namespace tagloom::ai
