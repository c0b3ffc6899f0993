#pragma once
// The persistent predictor's line protocol: one request line out, messages and a final "done" or
// "error" line back, and the reading of one image's "pred" message.
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "training/detections.hpp"
#include "training/jobs.hpp"

namespace tagloom::training {

using PredictorMessageFn = std::function<void(const json&)>;
using LogSink = std::function<void(const std::string&)>;

// Starts "serve" when none runs (or it has exited), writes `request` as one line (keys in
// alphabetical order) and hands every message before the final line to `on_message`, on this
// thread. Returns the whole "done" object. Holds the predictor's lock for the whole request;
// `on_message` must not make a request itself.
Result<json> send_predictor_request(Predictor& p, const runtime::Runtime& rt, const sorted_json& request,
                                    const PredictorMessageFn& on_message);

// One "pred" message; what is malformed is left out, never an error.
ModelPrediction parse_inference_result(const json& message);
// The numbers of an array, in order; anything else in it is skipped.
std::vector<double> json_to_f64_vec(const json& value);
// Hands the text of a {"type":"log","msg":...} message to `log`; ignores every other message.
void forward_worker_log(const LogSink& log, const json& message);

}  // namespace tagloom::training
