// Team members, assignment, activity and statistics. Nothing here writes arguments anywhere:
// team_add_member and team_update_member carry passwords.
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "share/session_api.hpp"
#include "state/app_state.hpp"
#include "team/activity.hpp"
#include "team/assign.hpp"
#include "team/member_store.hpp"
#include "team/stats.hpp"

namespace tagloom::support {

namespace {

// Reads one optional key of a record argument; null counts as absent.
template <class T>
std::expected<std::optional<T>, std::string> record_key(const json& v, const char* key) {
  // The two layers of the result keep two cases apart: an error means the key had a wrong type,
  // and an empty optional means it was absent or null.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::optional<T>{};
  auto r = ArgDecode<T>::decode(*it);
  if (!r) return std::unexpected(r.error());
  // The optional is built explicitly so that the value lands in the inner layer.
  return std::optional<T>(std::move(*r));
}

}  // namespace

// Decodes a partial change in which each key may be left out. For example, {"name": "A",
// "password": null} sets the name and leaves role, password and disabled empty. Keys are read in a
// fixed order, and the first one of a wrong type ends the decoding with its error.
template <>
struct ArgDecode<team::MemberPatch> {
  static std::expected<team::MemberPatch, std::string> decode(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct MemberPatch"));
    team::MemberPatch p;
    auto name = record_key<std::string>(v, "name");
    if (!name) return std::unexpected(name.error());
    auto role = record_key<std::string>(v, "role");
    if (!role) return std::unexpected(role.error());
    auto password = record_key<std::string>(v, "password");
    if (!password) return std::unexpected(password.error());
    auto disabled = record_key<bool>(v, "disabled");
    if (!disabled) return std::unexpected(disabled.error());
    // The patch is filled only after all four keys have been read without error.
    p.name = std::move(*name);
    p.role = std::move(*role);
    p.password = std::move(*password);
    p.disabled = *disabled;
    return p;
  }
};

// Unlike the member patch, this record has required keys: memberIds and scope must be present and
// not null, while perPerson may be missing.
template <>
struct ArgDecode<team::AssignOptions> {
  static std::expected<team::AssignOptions, std::string> decode(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct AssignOptions"));
    team::AssignOptions o;
    auto ids = record_key<std::vector<int64_t>>(v, "memberIds");
    if (!ids) return std::unexpected(ids.error());
    // ids is the read result, *ids the optional value, and **ids the list itself. An empty list
    // passes this test, because only an absent or null key counts as missing.
    if (!*ids) return std::unexpected("missing field `memberIds`");
    auto scope = record_key<std::string>(v, "scope");
    if (!scope) return std::unexpected(scope.error());
    if (!*scope) return std::unexpected("missing field `scope`");
    auto per = record_key<uint64_t>(v, "perPerson");
    if (!per) return std::unexpected(per.error());
    o.member_ids = std::move(**ids);
    o.scope = std::move(**scope);
    // Stays optional: an absent perPerson is handed on as empty, not as zero.
    o.per_person = *per;
    return o;
  }
};

}  // namespace tagloom::support

namespace tagloom::commands {

namespace {

struct TeamAddArgs {
  std::string name, role, password;
};
struct TeamUpdateArgs {
  int64_t id = 0;
  team::MemberPatch patch;
};
struct TeamAssignArgs {
  team::AssignOptions options;
};
struct UnassignArgs {
  int64_t member_id = 0;
  bool only_unfinished = false;
};
struct ActivityArgs {
  uint64_t limit = 0;
  // Empty when the caller names no member; it is passed on to list_activity as it is.
  std::optional<int64_t> member_id;
  bool with_saves = false;
};
struct RangeArgs {
  int64_t from = 0, to = 0;
};
struct CsvArgs {
  int64_t from = 0, to = 0;
  std::string path;
};

// The running collaboration session of the project, looked up the first time it is asked for.
class LiveSession final : public team::SessionLink {
 public:
  // Keeps references to the context and the project, so the object must stay inside the command
  // body that made it.
  LiveSession(Ctx& ctx, state::Project& project) : ctx_(ctx), project_(project) {}
  bool active() override {
    // The flag is set before the lookup and also remembers a miss. Without it, a project with no
    // session would be looked up again on every call. It also means one command keeps the same
    // answer from start to end, even if a session starts in between.
    if (!looked_) {
      looked_ = true;
      if (auto share = ctx_.shared_state<share::Share>()) session_ = share::find_share_session(*share, project_);
    }
    return session_ != nullptr;
  }
  void kick_member(int64_t id) override {
    // Calling active() does the lookup when needed and guards the pointer, so session_ is never
    // used while null. The methods below rely on the same test and do nothing without a session.
    if (active()) share::kick_member(*session_, id);
  }
  void member_changed(int64_t id) override {
    // A changed member is handled by making the session forget it, where kick_member above uses
    // the stronger-named call of its own.
    if (active()) share::forget_member(*session_, id);
  }
  void emit_share_status() override {
    if (active()) share::emit_share_status(*session_);
  }
  void broadcast_share_event(std::string_view kind, sorted_json payload) override {
    if (active()) share::broadcast_share_event(*session_, kind, std::move(payload));
  }

 private:
  Ctx& ctx_;
  state::Project& project_;
  bool looked_ = false;
  // Shared ownership keeps the session object valid for the whole command, even if the share drops
  // its own pointer meanwhile.
  std::shared_ptr<share::ShareSession> session_;
};

std::string host_name(Ctx& ctx, state::Project& project) {
  // The share state may be absent, in which case the name lookup gets a null pointer and works
  // from the project.
  auto share = ctx.shared_state<share::Share>();
  return team::host_display_name(share.get(), project);
}

// Long work whose escape by exception is reported with the command's own text.
Result<json> guarded(const char* failure_text, const std::function<Result<json>()>& work) {
  // The work runs at once on this thread, so its lambda may capture locals of the caller by
  // reference. A failed result is returned untouched; only a std::exception is turned into an
  // error, its message replacing {e}.
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(AppError::message(i18n::tr(failure_text, {{"e", e.what()}})));
  }
}

// The output keeps the order of the input, and no members give an empty array, not null.
json members_json(const std::vector<team::Member>& members) {
  json out = json::array();
  for (const auto& m : members) out.push_back(team::member_json(m));
  return out;
}

}  // namespace

void register_team_commands(CommandTable& t) {
  t.add0("team_members", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return members_json(TRY(team::list_members(*project)));
  });
  t.add<TeamAddArgs>(
      "team_add_member",
      [](const ArgReader& a) {
        return TeamAddArgs{a.req<std::string>("name"), a.req<std::string>("role"), a.req<std::string>("password")};
      },
      [](Ctx& ctx, TeamAddArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // The reply is the stored member as encoded by member_json, the same form that
        // team_members uses for its entries.
        return team::member_json(TRY(team::add_member(*project, a.name, a.role, a.password)));
      });
  t.add<TeamUpdateArgs>(
      "team_update_member",
      [](const ArgReader& a) { return TeamUpdateArgs{a.req<int64_t>("id"), a.req<team::MemberPatch>("patch")}; },
      [](Ctx& ctx, TeamUpdateArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // Only a cheap wrapper at this point: no session is searched for until update_member asks
        // for it. It refers to *project, so it is declared after the pointer that owns it.
        LiveSession session(ctx, *project);
        return team::member_json(TRY(team::update_member(*project, a.id, a.patch, session)));
      });
  t.add<IdArgs>(
      "team_delete_member", [](const ArgReader& a) { return IdArgs{a.req<int64_t>("id")}; },
      [](Ctx& ctx, IdArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        LiveSession session(ctx, *project);
        // The session link goes along so that the deletion can reach a running session as well as
        // the project.
        TRY(team::delete_member(*project, a.id, session));
        return json(nullptr);
      });
  t.add<TeamAssignArgs>(
      "team_assign", [](const ArgReader& a) { return TeamAssignArgs{a.req<team::AssignOptions>("options")}; },
      [](Ctx& ctx, TeamAssignArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        LiveSession session(ctx, *project);
        // The reply holds counts and not the assigned images; the caller has to list the images
        // again to see them.
        return team::assign_counts_json(TRY(team::assign_images(*project, a.options, session)));
      });
  t.add<UnassignArgs>(
      "team_unassign",
      [](const ArgReader& a) { return UnassignArgs{a.req<int64_t>("memberId"), a.req<bool>("onlyUnfinished")}; },
      [](Ctx& ctx, UnassignArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        LiveSession session(ctx, *project);
        return json(TRY(team::unassign_images(*project, a.member_id, a.only_unfinished, session)));
      });
  t.add<ActivityArgs>(
      "team_activity",
      [](const ArgReader& a) {
        return ActivityArgs{a.req<uint64_t>("limit"), a.opt<int64_t>("memberId"), a.req<bool>("withSaves")};
      },
      [](Ctx& ctx, ActivityArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // The host's name is resolved first and passed in, so list_activity itself needs no access
        // to the share.
        std::string host = host_name(ctx, *project);
        json out = json::array();
        for (const auto& e : TRY(team::list_activity(*project, host, a.limit, a.member_id, a.with_saves)))
          out.push_back(team::activity_entry_json(e));
        return out;
      });
  t.add<RangeArgs>(
      "team_stats", [](const ArgReader& a) { return RangeArgs{a.req<int64_t>("from"), a.req<int64_t>("to")}; },
      [](Ctx& ctx, RangeArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // Resolved outside the guarded work, which then captures it by reference along with the
        // project.
        std::string host = host_name(ctx, *project);
        return guarded("统计异常：{e}", [&]() -> Result<json> {
          // Built inside the guarded work, so an exception while encoding a row is reported with
          // the statistics text too. An error part way returns no partial list.
          json out = json::array();
          for (const auto& s : TRY(team::member_stats(*project, a.from, a.to, host)))
            out.push_back(team::member_stats_json(s));
          return out;
        });
      });
  t.add<CsvArgs>(
      "team_export_csv",
      [](const ArgReader& a) {
        return CsvArgs{a.req<int64_t>("from"), a.req<int64_t>("to"), a.req<std::string>("path")};
      },
      [](Ctx& ctx, CsvArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        // Uses the same host name source as team_stats, so the file and the displayed statistics
        // name the host alike.
        std::string host = host_name(ctx, *project);
        return guarded("导出异常：{e}", [&]() -> Result<json> {
          // The path is the one the caller chose, and the value returned by the writer becomes the
          // reply.
          return json(TRY(team::write_team_csv(*project, a.from, a.to, host, a.path)));
        });
      });
}

}  // namespace tagloom::commands
