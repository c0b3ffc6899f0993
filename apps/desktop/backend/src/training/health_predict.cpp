#include "training/health_predict.hpp"

namespace tagloom::training {

// The persistent predictor process is not part of this build yet: a check with a run fails
// plainly instead of reporting a model that found nothing.
Result<health::Predictions> predict_for_health_check(state::Project&, runtime::Runtime&, Predictor&, int64_t,
                                                     const std::vector<int64_t>&, lib::ProgressEmitter&) {
  return fail(AppError::framework("prediction with a trained model is not available in this build yet"));
}

}  // namespace tagloom::training
