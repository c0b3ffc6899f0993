// Starting a share: checks, the saved options, the listener and the running session.
#include <mutex>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "commands/share_args.hpp"
#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/runtime.hpp"
#include "share/options.hpp"
#include "share/relay/relay.hpp"
#include "share/server/server.hpp"
#include "share/session.hpp"
#include "share/session_api.hpp"
#include "share/share.hpp"
#include "share/status.hpp"
#include "state/app_state.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tagloom::commands {


namespace {

struct StartArgs {
  share::ShareOptions options;
};

// Two starts at once would each stop what runs and then both install a server.
std::mutex start_mu;

Result<json> start_share(Ctx& ctx, share::ShareOptions o) {
  std::lock_guard serial(start_mu);
  auto project = TRY(state::require_project(ctx.state<state::AppState>()));
  auto share = ctx.shared_state<share::Share>();
  if (!share) return fail(AppError::framework("share state missing"));
  // From here on, a failed check returns with the earlier share already stopped; only a missing
  // project or share state leaves it running.
  share::stop_share(*share, ctx.app());
  // 1023 is refused and 1024 is accepted.
  if (o.port < 1024) return fail(AppError::message(i18n::translate("端口请用 1024 以上的数字，比如 8765")));
  if (trim_unicode(o.hostName).empty()) o.hostName = share::kDefaultHostName;
  // An id that came with the options is kept; a new one is drawn only when it is empty, and it is
  // saved with the rest below.
  if (o.shareId.empty()) o.shareId = TRY(random_hex(6));
  // Each mode checks what it needs before anything is saved: "relay" an address, "vistary" a
  // stored API key, "lan" nothing more. Any other text is refused.
  if (o.mode == "relay") {
    if (trim_unicode(o.relayUrl).empty()) return fail(AppError::message(i18n::translate("请填写中转服务器地址")));
  } else if (o.mode == "vistary") {
    auto settings = lib::load_settings(ctx.state<runtime::Runtime>().roaming_dir);
    if (!settings.ai_key || trim_unicode(*settings.ai_key).empty())
      return fail(AppError::message(
          i18n::translate("用澄眺官方中转需要澄眺 AI 的 API Key，请先到「设置 → 澄眺 AI」填写")));
  } else if (o.mode != "lan") {
    return fail(AppError::message(i18n::translate("共享方式不对")));
  }
  TRY(share::relay::check_relay_address(o));
  // Saved before the listener opens, so the choices stay stored even if the port cannot be opened.
  TRY(share::save_share_options(*project, o));
  // Stored as the default stays; the running share speaks the host's language.
  o.hostName = share::shown_host_name(o.hostName);
  auto session = std::make_shared<share::ShareSession>(ctx.app(), project, o);
  // A failed bind returns before the tunnel starts and before the session is installed, so this
  // session never reaches `Share`.
  if (auto bound = share::start_share_server(session, &ctx.registry(), o.port); !bound)
    return fail(AppError::message(i18n::tr("端口 {port} 打不开：{e}。可能被别的程序占用了，换一个端口试试",
                                           {{"port", std::to_string(o.port)}, {"e", bound.error().cause}})));
  if (o.mode == "relay" || o.mode == "vistary") share::relay::start_relay_tunnel(session);
  // Must come before emit_share_status, which sends only while the session is the installed one.
  share::install_share_session(share, session);
  share::emit_share_status(*session);
  return share::share_status_json(share::share_status_of(*session));
}

}  // namespace

void register_share_server_commands(CommandTable& t) {
  // start_share takes the options by value, so the defaults it fills in do not touch the parsed
  // arguments.
  t.add<StartArgs>(
      "share_start", [](const ArgReader& a) { return StartArgs{a.req<share::ShareOptions>("options")}; },
      [](Ctx& ctx, StartArgs& a) -> Result<json> { return start_share(ctx, a.options); });
}

}  // namespace tagloom::commands
