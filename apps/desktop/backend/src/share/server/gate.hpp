#pragma once
// The remote command gate: the 24 operations a member may call, each with its checks in order.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "share/session.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"
#include "team/members.hpp"

namespace tagloom::state {
class StateRegistry;
}

namespace tagloom::share {

// Blocking. `states` reaches the runtime and the predictor for the model operations.
Result<json> dispatch_remote_call(ShareSession& session, state::StateRegistry* states, const team::Member& member,
                                  std::string_view name, const json& args);
// The operations that run a model; they go to their own pool.
bool is_ai_call(std::string_view name);
// Whether the name is one of the table's (exact bytes).
bool is_remote_call(std::string_view name);

// The display text of an error as a member sees it: file and image errors without paths.
std::string member_error_text(const AppError& e, const ShareSession& session);

// "imageId" and the like: a JSON whole number in the signed 64-bit range, nothing else.
Result<int64_t> read_int_arg(const json& args, std::string_view key);
// The gate's assignment rule: only an "annotator" is limited to the images assigned to it.
Status check_assignment(state::Project& project, const team::Member& member, int64_t image_id);
// (bytes, MIME type) of an image or thumbnail for `member`: the assignment rule, then the image,
// from one look-up of its row.
Result<std::pair<std::string, std::string>> load_member_image(ShareSession& session, const team::Member& member,
                                                              std::string_view kind, int64_t image_id);
// The same for a thumbnail the session's cache already holds, with the same row look-up and rule;
// none when anything more is needed — a refusal, a missing row or a thumbnail to make or read from
// disk — and the caller then takes load_member_image, which answers those.
struct KeptThumbnail {
  std::shared_ptr<const std::string> bytes;  // the cache's own buffer
  std::string type;
};
std::optional<KeptThumbnail> cached_member_thumbnail(ShareSession& session, const team::Member& member,
                                                     int64_t image_id);

}  // namespace tagloom::share
