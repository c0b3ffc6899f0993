/*
 * Registers the commands that list, add, change and delete labels, and one that fills in empty
 * prompts. The changing commands share a pattern: write to the project first, then call announce,
 * so that a session hears only of changes that went through. Delete and prompt filling run their
 * SQL here under the project lock, while the others leave storage to the annotations functions.
 */
#include "annotations/labels.hpp"
#include "annotations/prompts.hpp"
#include "commands/command.hpp"
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "share/session_api.hpp"
#include "state/app_state.hpp"
#include "team/activity.hpp"

namespace tagloom::commands {

namespace {

struct AddArgs {
  std::string name, color;
};
struct UpdateArgs {
  int64_t id = 0;
  std::string name, color;
  std::optional<std::string> prompt, description;
};

// Tells a collaboration session serving this project about a label change; silent otherwise.
void announce(Ctx& ctx, state::Project& project, const char* text, std::optional<std::string_view> name = {}) {
  auto share = ctx.shared_state<share::Share>();
  // Both lookups can come back empty, and either one ends the call quietly: a label change must
  // succeed with or without a session.
  if (!share) return;
  auto session = share::find_share_session(*share, project);
  if (!session) return;
  team::Member host = share::session_host_member(*session);
  // The text is translated before the name goes in, so the {name} placeholder has to survive in
  // every translation.
  std::string what = name ? i18n::fill(i18n::translate(text), {{"name", *name}}) : i18n::translate(text);
  team::announce_label_change(*session, host, what);
}

}  // namespace

void register_label_commands(CommandTable& t) {
  t.add0("list_labels", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    return annotations::labels_to_json(TRY(annotations::read_labels(*project)));
  });
  t.add<AddArgs>(
      "add_label",
      [](const ArgReader& a) { return AddArgs{a.req<std::string>("name"), a.req<std::string>("color")}; },
      [](Ctx& ctx, AddArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        auto label = TRY(annotations::insert_label(*project, a.name, a.color));
        announce(ctx, *project, "新增类别「{name}」", a.name);
        return annotations::label_to_json(label);
      });
  t.add<UpdateArgs>(
      "update_label",
      [](const ArgReader& a) {
        UpdateArgs u;
        u.id = a.req<int64_t>("id");
        u.name = a.req<std::string>("name");
        u.color = a.req<std::string>("color");
        u.prompt = a.opt<std::string>("prompt");
        u.description = a.opt<std::string>("description");
        return u;
      },
      [](Ctx& ctx, UpdateArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        std::optional<std::string_view> prompt;
        // The view points into a.prompt, which lives as long as the arguments do. An absent prompt
        // is passed on as empty optional, which differs from a prompt given as empty text.
        if (a.prompt) prompt = *a.prompt;
        TRY(annotations::modify_label(*project, a.id, a.name, a.color, prompt));
        // Runs only when a description was sent, and after modify_label, so a label change that
        // fails leaves the description untouched.
        if (a.description) TRY(annotations::set_label_description(*project, a.id, *a.description));
        announce(ctx, *project, "修改类别「{name}」", a.name);
        return json(nullptr);
      });
  t.add<IdArgs>(
      "delete_label", [](const ArgReader& a) { return IdArgs{a.req<int64_t>("id")}; },
      [](Ctx& ctx, IdArgs& a) -> Result<json> {
        auto project = TRY(project_of(ctx));
        int64_t removed = 0;
        {
          // The inner block ends the lock before announce runs, so telling the session does not
          // happen while the database is held.
          auto [lock, db] = project->lock();
          auto tx = TRY(support::Transaction::begin(db));
          // The count returned to the caller is the number of annotations deleted, not labels.
          // They go first, while the label row they refer to still exists.
          removed = TRY(db.execute("DELETE FROM annotations WHERE label_id = ?1", a.id));
          TRY(db.execute("DELETE FROM labels WHERE id = ?1", a.id));
          TRY(db.execute("UPDATE images SET status = 'todo'\n"
                         "         WHERE status = 'labeled' AND NOT EXISTS (SELECT 1 FROM annotations a WHERE a.image_id = images.id)"));
          // A failed statement above returns before this line, so the three changes are committed
          // together or not at all.
          TRY(tx.commit());
        }
        announce(ctx, *project, "删除了一个类别");
        return json(removed);
      });
  t.add0("fill_label_prompts", [](Ctx& ctx) -> Result<json> {
    auto project = TRY(project_of(ctx));
    int64_t filled = 0;
    {
      auto [lock, db] = project->lock();
      // The rows are collected first and the statement's scope closed, so the updates below do not
      // change the table while it is still being read.
      std::vector<std::pair<int64_t, std::string>> empty;
      {
        auto st = TRY(db.prepare("SELECT id, name FROM labels WHERE prompt = ''"));
        while (TRY(st.step())) empty.emplace_back(st.col<int64_t>(0), st.col<std::string>(1));
      }
      for (const auto& [id, name] : empty) {
        auto prompt = annotations::suggest_prompt(name);
        // A name without a suggestion keeps its empty prompt and is not counted. With five empty
        // prompts and three suggestions, the command returns 3.
        if (!prompt) continue;
        TRY(db.execute("UPDATE labels SET prompt = ?2 WHERE id = ?1", id, *prompt));
        ++filled;
      }
    }
    if (filled > 0) announce(ctx, *project, "自动补了英文提示词");
    return json(filled);
  });
}

}  // namespace tagloom::commands
