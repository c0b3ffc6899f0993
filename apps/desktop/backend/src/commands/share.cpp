// The desktop's side of a share: its options, status and stop, the host's image locks and reviews.
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "commands/share_args.hpp"
#include "share/events.hpp"
#include "share/locks.hpp"
#include "share/relay/relay.hpp"
#include "share/review.hpp"
#include "share/session_api.hpp"
#include "share/status.hpp"
#include "state/app_state.hpp"
#include "team/activity.hpp"

namespace tagloom::commands {

namespace {

struct OptionsArgs {
  share::ShareOptions options;
};
struct LockArgs {
  int64_t image_id = 0;
};
struct ReviewArgs {
  int64_t image_id = 0;
  bool pass = false;
  std::string reason;
};

}  // namespace

// Gives null both when the share state is absent and when no session serves this project, so
// callers need a single test. The returned shared pointer keeps the session alive while a command
// uses it.
std::shared_ptr<share::ShareSession> session_for(Ctx& ctx, state::Project& project) {
  auto share = ctx.shared_state<share::Share>();
  return share ? share::find_share_session(*share, project) : nullptr;
}

void register_share_commands(CommandTable& t) {
  t.add<OptionsArgs>(
      "share_save_options", [](const ArgReader& a) { return OptionsArgs{a.req<share::ShareOptions>("options")}; },
      [](Ctx& ctx, OptionsArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // Comes before saving, so options with a refused relay address are never stored.
        TRY(share::relay::check_relay_address(a.options));
        TRY(share::save_share_options(*project, a.options));
        // Without a session the saved options are the whole effect, and there is nobody to notify.
        auto session = session_for(ctx, *project);
        if (!session) return json(nullptr);
        {
          // Only these take effect at once; the rest wait for the next start.
          std::lock_guard lock(session->options_mu);
          session->options.hostName = a.options.hostName;
          session->options.allowAi = a.options.allowAi;
          session->options.watermark = a.options.watermark;
          session->options.membersEditLabels = a.options.membersEditLabels;
        }
        // Sent after the options lock is released. The event carries the three switches; the new
        // host name is not part of it.
        share::broadcast_share_event(*session, "options",
                                     sorted_json{{"allowAi", a.options.allowAi},
                                                 {"watermark", a.options.watermark},
                                                 {"membersEditLabels", a.options.membersEditLabels}});
        // Follows the option changes, so the status is emitted with the session already updated.
        share::emit_share_status(*session);
        return json(nullptr);
      });
  t.add0("share_status", [](Ctx& ctx) -> Result<json> {
    auto project = ctx.state<state::AppState>().current();
    // The pointer is copied under the share's mutex and used after it is released. The status can
    // then be built without holding the mutex, and the session cannot be destroyed meanwhile.
    std::shared_ptr<share::ShareSession> running;
    if (auto share = ctx.shared_state<share::Share>()) {
      std::lock_guard lock(share->mu);
      running = share->session;
    }
    // A running session is reported first, whatever project is current. Otherwise the answer is a
    // stopped status, with the project's stored options or, when none is open, the defaults.
    if (running) return share::share_status_json(share::share_status_of(*running));
    auto options = project ? share::load_share_options(*project) : share::default_share_options();
    return share::share_status_json(share::stopped_share_status(std::move(options)));
  });
  t.add0("share_stop", [](Ctx& ctx) -> Result<json> {
    // Stopping when there is no share state is no error; the reply is null either way.
    if (auto share = ctx.shared_state<share::Share>()) share::stop_share(*share, ctx.app());
    return json(nullptr);
  });
  t.add<LockArgs>(
      "share_lock", [](const ArgReader& a) { return LockArgs{a.req<int64_t>("imageId")}; },
      [](Ctx& ctx, LockArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // Stays empty when no session serves the project, and the reply then has a null holder. No
        // lock is attempted in that case, but the assignment info is still read and returned.
        std::optional<std::string> holder;
        if (auto session = session_for(ctx, *project))
          holder = share::acquire_image_lock(*session, share::session_host_member(*session), a.image_id);
        auto share = ctx.shared_state<share::Share>();
        // The share pointer may be null here, so the name lookup has to work without a share.
        auto host = team::host_display_name(share.get(), *project);
        auto info = TRY(share::read_image_assignment(*project, a.image_id, host));
        json reply = json::object();
        reply["holder"] = holder ? json(*holder) : json(nullptr);
        reply["info"] = share::encode_assignment_json(info);
        return reply;
      });
  t.add0("share_unlock", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    // Id 0 stands for the host, as in the direct review below. All locks of that member are
    // released, so the command needs no image id.
    if (auto session = session_for(ctx, *project)) share::release_member_locks(*session, 0);
    return json(nullptr);
  });
  t.add<ReviewArgs>(
      "share_review",
      [](const ArgReader& a) {
        return ReviewArgs{a.req<int64_t>("imageId"), a.req<bool>("pass"), a.req<std::string>("reason")};
      },
      [](Ctx& ctx, ReviewArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // With a session the review goes through it under the host's member record; without one it
        // is applied directly to the project as member 0. Both paths return their result in the
        // same form.
        if (auto session = session_for(ctx, *project))
          return json(TRY(share::review_as_member(*session, share::session_host_member(*session), a.image_id,
                                                  a.pass, a.reason)));
        return json(TRY(share::apply_review(*project, 0, a.image_id, a.pass, a.reason)));
      });
}

}  // namespace tagloom::commands
