/*
 * Carries out the calls a share member may make on the host's project, and hands members image
 * files and kept thumbnails. dispatch_remote_call admits listed names only; run_call then picks a
 * branch by name, where the checks that apply (host options, role, assignment, image lock) come
 * before the work, and label changes are announced after they are stored. Image files and
 * thumbnails take another path, through the session's pooled readers, and apply the assignment
 * rule themselves. member_error_text turns an error into text without the host's paths.
 */
#include "share/server/gate.hpp"

#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "annotations/annotation.hpp"
#include "annotations/keypoints.hpp"
#include "annotations/labels.hpp"
#include "annotations/store.hpp"
#include "ai/chat.hpp"
#include "ai/rule_set.hpp"
#include "ai/rules.hpp"
#include "i18n/translate.hpp"
#include "images/project_info.hpp"
#include "images/summary.hpp"
#include "images/thumbnail.hpp"
#include "protocol/tg.hpp"
#include "runtime/runtime.hpp"
#include "share/locks.hpp"
#include "share/review.hpp"
#include "share/server/auth.hpp"
#include "share/session_api.hpp"
#include "state/project.hpp"
#include "state/registry.hpp"
#include "support/json_decode.hpp"
#include "team/activity.hpp"
#include "team/member_store.hpp"
#include "team/stats.hpp"
#include "training/predict.hpp"
#include "training/predictor.hpp"
#include "training/runs.hpp"
#include "training/sam.hpp"
#include "training/text_prompt.hpp"

namespace tagloom::share {

namespace {

// A new call needs an entry here and a branch in run_call. The size must be kept in step: too many
// names do not compile, while too few would leave empty entries that match an empty name.
// "delete_label" is listed although it is refused, so that it gets its own message.
constexpr std::array<std::string_view, 24> kNames = {
    "whoami",        "current_project",  "project_stats",    "my_stats",       "list_labels",  "keypoint_template",
    "list_image_ids", "add_label",       "update_label",     "delete_label",   "image_info",   "load_annotations",
    "save_annotations", "set_image_status", "lock_image",    "unlock_image",   "review_image", "ai_rules",
    "ai_save_rules", "ai_chat_rules",    "list_runs",        "predict_image",  "sam_segment",  "text_detect",
};

AppError arg_error(std::string_view key, std::string_view e) {
  return AppError::message(i18n::tr("参数 {key} 不对：{e}", {{"key", key}, {"e", e}}));
}

// A missing key, a null value and arguments that are no object all read as null, so an optional
// argument may be left out or sent as null with the same result.
json arg_value(const json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return *it;
  }
  return json(nullptr);
}

template <class T>
Result<T> read_arg(const json& args, std::string_view key) {
  auto r = support::ArgDecode<T>::decode(arg_value(args, key));
  if (!r) return fail(arg_error(key, r.error()));
  return std::move(*r);
}

// Checks the shape of the list and of each item before decoding, so the error names what was
// expected. The first bad item fails the whole list, and as the caller saves only afterwards,
// nothing of it is stored.
Result<std::vector<annotations::Annotation>> read_annotations(const json& args) {
  json v = arg_value(args, "annotations");
  if (!v.is_array()) return fail(arg_error("annotations", support::invalid_type(v, "a sequence")));
  std::vector<annotations::Annotation> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_object()) return fail(arg_error("annotations", support::invalid_type(item, "struct Annotation")));
    auto a = annotations::decode_annotation(item);
    if (!a) return fail(arg_error("annotations", a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

ShareOptions options_copy(ShareSession& s) {
  std::lock_guard lock(s.options_mu);
  return s.options;
}

// The host's option binds reviewers and annotators alike; only "admin" passes without it. It is
// read anew on each call, so a change by the host holds from the next call on.
Status editor_rule(ShareSession& s, const team::Member& m) {
  if (m.role == "admin") return {};
  if (options_copy(s).membersEditLabels) return {};
  return fail(AppError::message(i18n::translate("发起人没有开放修改类别，请联系发起人")));
}

// Unlike editor_rule this has no exception for any role.
Status ai_rule(ShareSession& s) {
  if (options_copy(s).allowAi) return {};
  return fail(AppError::message(i18n::translate("发起人没有开放 AI 辅助")));
}

// The start of today in the host's local time, in Unix seconds. On failure it gives 0, which makes
// "today" in my_stats cover the same span as "all".
int64_t local_midnight() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether daylight saving held at midnight. On a day when clocks change at
  // 02:00, the flag of an afternoon "now" would put midnight an hour off.
  local.tm_isdst = -1;
  std::time_t t = std::mktime(&local);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

// A null registry is allowed for calls that need no application state; only the branches that come
// here throw. The reference stays owned by the registry.
template <class T>
T& state_of(state::StateRegistry* states) {
  if (!states) throw std::runtime_error("no application state");
  return states->get<T>();
}

// The log lines of a member's model call go nowhere: the host's window shows its own.
void drop_log(const std::string&) {}

// Expects a name that is_remote_call accepted. TRY leaves a branch at the first error, so the
// order of its lines decides which refusal a member sees, and moving a check below the work would
// let the work happen first.
Result<json> run_call(ShareSession& s, state::StateRegistry* states, const team::Member& m, std::string_view name,
                      const json& args, const std::string& host) {
  state::Project& project = *s.project;
  if (name == "whoami") return whoami_json(s, m);
  if (name == "current_project") {
    auto info = TRY(images::build_project_info(project));
    // Replaces the path before the reply is built, so members see the project's name and not the
    // host's folder.
    info.path = "share:" + project.name;
    return images::info_to_json(info);
  }
  if (name == "project_stats") return images::stats_to_json(TRY(images::count_images_by_status(project)));
  if (name == "my_stats") {
    int64_t from = local_midnight();
    constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();
    auto all = TRY(team::member_stats(project, 0, kEnd, host));
    // Both spans are open at the end and differ only in their start, 0 or midnight.
    auto today = TRY(team::member_stats(project, from, kEnd, host));
    json out = json::object();
    auto member = team::load_member(project, m.id);
    // A member that cannot be loaded shows as null and does not fail the call; the same goes for
    // one without a row in the statistics.
    out["member"] = member ? team::member_json(*member) : json(nullptr);
    auto a = team::find_member_stats(m.id, all);
    auto t = team::find_member_stats(m.id, today);
    out["all"] = a ? team::member_stats_json(*a) : json(nullptr);
    out["today"] = t ? team::member_stats_json(*t) : json(nullptr);
    return out;
  }
  if (name == "list_labels") return annotations::labels_to_json(TRY(annotations::read_labels(project)));
  if (name == "keypoint_template") return annotations::template_to_json(TRY(annotations::load_keypoint_template(project)));
  if (name == "list_image_ids") {
    auto status = TRY(read_arg<std::optional<std::string>>(args, "status"));
    // The filter is a view into `status`, which therefore has to outlive the query. Without a
    // status the query gets no filter at all.
    std::optional<std::string_view> filter;
    if (status) filter = *status;
    return json(TRY(annotations::query_member_image_ids(project, m, filter)));
  }
  if (name == "add_label") {
    TRY(editor_rule(s, m));
    auto label_name = TRY(read_arg<std::string>(args, "name"));
    auto color = TRY(read_arg<std::string>(args, "color"));
    auto label = TRY(annotations::insert_label(project, label_name, color));
    team::announce_label_change(s, m, i18n::tr("新增类别「{name}」", {{"name", label_name}}));
    return annotations::label_to_json(label);
  }
  if (name == "update_label") {
    TRY(editor_rule(s, m));
    auto id = TRY(read_int_arg(args, "id"));
    auto label_name = TRY(read_arg<std::string>(args, "name"));
    auto prompt = TRY(read_arg<std::optional<std::string>>(args, "prompt"));
    auto color = TRY(read_arg<std::string>(args, "color"));
    std::optional<std::string_view> prompt_view;
    // A prompt left out arrives as an empty optional, which is different from an empty text.
    if (prompt) prompt_view = *prompt;
    TRY(annotations::modify_label(project, id, label_name, color, prompt_view));
    auto description = TRY(read_arg<std::optional<std::string>>(args, "description"));
    if (description) TRY(annotations::set_label_description(project, id, *description));
    team::announce_label_change(s, m, i18n::tr("修改类别「{name}」", {{"name", label_name}}));
    return json(nullptr);
  }
  if (name == "delete_label")
    return fail(AppError::message(i18n::translate("删除类别会删掉它的全部标注，只有发起人能删")));
  if (name == "image_info") {
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    return json(encode_assignment_json(TRY(read_image_assignment(project, id, host))));
  }
  if (name == "load_annotations") {
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    return annotations::image_annotations_to_json(TRY(annotations::read_image_annotations(project, id)));
  }
  if (name == "lock_image") {
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    auto holder = acquire_image_lock(s, m, id);
    // Read after the lock was asked for, so the reply shows the assignment as it stands then. A
    // holder is no error: the call succeeds and names it, or gives null.
    auto info = TRY(read_image_assignment(project, id, host));
    json out = json::object();
    out["holder"] = holder ? json(*holder) : json(nullptr);
    out["info"] = json(encode_assignment_json(info));
    return out;
  }
  if (name == "unlock_image") {
    // Takes no image id: both steps go by the member alone, so the call works whatever image the
    // member was on.
    release_member_locks(s, m.id);
    set_presence_image(s, m.id, std::nullopt);
    return json(nullptr);
  }
  if (name == "save_annotations") {
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    // Stands before the list is decoded, so a member without the lock is told that and not about a
    // fault in the annotations.
    TRY(check_image_lock(s, m.id, id));
    auto list = TRY(read_annotations(args));
    // Kept as a result and not unwrapped with TRY at once, because one kind of database error gets
    // its own message; all others pass on unchanged two steps below.
    auto saved = annotations::replace_annotations(project, id, list);
    // The image was found in the same transaction, so a broken foreign key is a label that is
    // gone (deleted on the host meanwhile, or never there).
    if (!saved && saved.error().kind == ErrorKind::Database &&
        saved.error().cause.find("FOREIGN KEY constraint failed") != std::string::npos)
      return fail(AppError::message(i18n::translate("类别不存在")));
    auto status = TRY(std::move(saved));
    // Runs only after the save succeeded, with the status that the save returned.
    annotations::record_annotation_save(s, m, id, status);
    return json(status);
  }
  if (name == "set_image_status") {
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    TRY(check_image_lock(s, m.id, id));
    auto status = TRY(read_arg<std::string>(args, "status"));
    TRY(apply_status_change(s, m, id, status));
    // The status the change left, read back (the session's change reports none of its own).
    auto [lock, db] = project.lock();
    return json(TRY(annotations::read_image_status(db, id)));
  }
  // There is no assignment check, because review_as_member refuses annotators, the only role
  // check_assignment restricts.
  if (name == "review_image") {
    auto id = TRY(read_int_arg(args, "imageId"));
    auto pass = TRY(read_arg<bool>(args, "pass"));
    auto reason = TRY(read_arg<std::optional<std::string>>(args, "reason"));
    return json(TRY(review_as_member(s, m, id, pass, reason.value_or(""))));
  }
  if (name == "ai_rules") return ai::rule_config_json(TRY(ai::load_rules(project)));
  if (name == "ai_save_rules") {
    // Saving rules follows the label option and not the AI one, so it works while AI help is
    // switched off.
    TRY(editor_rule(s, m));
    auto instructions = TRY(read_arg<std::optional<std::string>>(args, "instructions"));
    auto classes = TRY(read_arg<std::vector<ai::ClassRule>>(args, "classes"));
    auto& rt = state_of<runtime::Runtime>(states);
    return ai::save_rules(project, &s, &m, instructions, classes, rt.roaming_dir);
  }
  if (name == "ai_chat_rules") {
    TRY(ai_rule(s));
    auto messages = TRY(read_arg<std::vector<ai::ChatMsg>>(args, "messages"));
    // Every image in the conversation is checked before the model is asked; one that is not
    // assigned to an annotator refuses the whole call.
    for (const auto& msg : messages)
      if (msg.image_id) TRY(check_assignment(project, m, *msg.image_id));
    auto& rt = state_of<runtime::Runtime>(states);
    auto& predictor = state_of<training::Predictor>(states);
    return ai::chat_reply_json(TRY(ai::chat_rules(project, rt, predictor, messages, training::LogSink(drop_log))));
  }
  if (name == "list_runs") {
    TRY(ai_rule(s));
    json out = json::array();
    for (const auto& r : TRY(training::query_runs(project))) {
      // The host's folders stay on the host: the run folder by its name only.
      json j = training::run_record_json(r);
      j["dir"] = r.folder ? r.folder->filename().string() : std::string();
      out.push_back(std::move(j));
    }
    return out;
  }
  if (name == "predict_image") {
    TRY(ai_rule(s));
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    auto run_id = TRY(read_int_arg(args, "runId"));
    auto conf = TRY(read_arg<double>(args, "conf"));
    // Fetched after the checks and arguments, so a refused call never touches the predictor.
    auto& rt = state_of<runtime::Runtime>(states);
    auto& predictor = state_of<training::Predictor>(states);
    return training::detections_to_json(TRY(training::predict_one_image(project, rt, predictor, run_id, id, conf)));
  }
  if (name == "sam_segment") {
    TRY(ai_rule(s));
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    auto points = TRY(read_arg<std::vector<training::SamPoint>>(args, "points"));
    auto box = TRY(read_arg<std::optional<training::SamBox>>(args, "bbox"));
    auto& rt = state_of<runtime::Runtime>(states);
    auto& predictor = state_of<training::Predictor>(states);
    return training::sam_result_json(
        TRY(training::run_sam_prompt(project, rt, predictor, id, points, box, training::LogSink(drop_log))));
  }
  if (name == "text_detect") {
    TRY(ai_rule(s));
    auto id = TRY(read_int_arg(args, "imageId"));
    TRY(check_assignment(project, m, id));
    auto conf = TRY(read_arg<double>(args, "conf"));
    auto& rt = state_of<runtime::Runtime>(states);
    auto& predictor = state_of<training::Predictor>(states);
    return training::detections_to_json(
        TRY(training::text_detect_one_image(project, rt, predictor, id, conf, training::LogSink(drop_log))));
  }
  // Each name in kNames has a branch above, so this is reached only when a name is added there
  // without one.
  return fail(AppError::message(i18n::translate("这个功能只能在发起人的电脑上用")));
}

}  // namespace

bool is_remote_call(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// The calls that work with the predictor. list_runs obeys the AI option too but only lists runs,
// so it is not counted here.
bool is_ai_call(std::string_view name) {
  return name == "predict_image" || name == "sam_segment" || name == "text_detect" || name == "ai_chat_rules";
}

Result<int64_t> read_int_arg(const json& args, std::string_view key) {
  json v = arg_value(args, key);
  // The JSON library keeps signed and unsigned integers apart and reports both as integers, so
  // each needs its own path. -5 returns here; 7 as parsed from text takes the next branch;
  // 9223372036854775808 is refused there and does not wrap to a negative id. A fraction, or a
  // missing key read as null, gets the type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return fail(arg_error(key, "invalid value: integer `" + std::to_string(u) + "`, expected i64"));
  }
  return fail(arg_error(key, support::invalid_type(v, "i64")));
}

Status check_assignment(state::Project& project, const team::Member& member, int64_t image_id) {
  // Only annotators are bound to their images. Other roles pass without a query, so success does
  // not prove that the image exists.
  if (member.role != "annotator") return {};
  std::optional<int64_t> assignee;
  bool found = false;
  {
    auto [lock, db] = project.lock();
    auto st = TRY(db.prepare("SELECT assignee FROM images WHERE id = ?1"));
    TRY(st.bind_all(image_id));
    if (TRY(st.step())) {
      found = true;
      assignee = st.col<std::optional<int64_t>>(0);
    }
  }
  // An unknown id, an unassigned image and someone else's image end in the same refusal, so an
  // annotator cannot tell from it which ids exist.
  if (found && assignee && *assignee == member.id) return {};
  return fail(AppError::message(i18n::translate("这张图没有分给你")));
}

Result<std::pair<std::string, std::string>> load_member_image(ShareSession& session, const team::Member& member,
                                                              std::string_view kind, int64_t image_id) {
  state::Project& project = *session.project;
  std::optional<protocol::ImageFileRef> file;
  std::optional<int64_t> assignee;
  {
    // The reader is needed for the row alone and goes out of scope with this block, before the
    // slower file work begins.
    auto reader = TRY(session.readers.take());
    auto st = TRY(reader->statements.get(reader->db, "SELECT path, hash, assignee, width, height FROM images WHERE id = ?1"));
    TRY(st->bind(1, image_id));
    if (TRY(st->step())) {
      // Brings a stored size into the range of uint32_t: -1 becomes 0, where a plain cast would
      // give 4294967295.
      auto side = [](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
      file.emplace(protocol::ImageFileRef{st->col<std::string>(0), st->col<std::string>(1),
                                          side(st->col<int64_t>(3)), side(st->col<int64_t>(4))});
      assignee = st->col<std::optional<int64_t>>(2);
    }
  }
  // The rule of check_assignment, applied to the row already read so that one query is enough. It
  // comes before the test for a missing image: an annotator gets the assignment text for an
  // unknown id, other roles the "not found" text with the id.
  if (member.role == "annotator" && !(file && assignee && *assignee == member.id))
    return fail(AppError::message(i18n::translate("这张图没有分给你")));
  if (!file) return fail(AppError::message(i18n::tr("图片不存在：{id}", {{"id", std::to_string(image_id)}})));
  return protocol::load_image_file(project, kind, *file, &session.thumbs);
}

// Answers only when the thumbnail is already kept in memory. An empty result does not say why: a
// database error, an unknown image, one not assigned to the annotator and a thumbnail not kept all
// look alike, so it must not be shown as "not found".
std::optional<KeptThumbnail> cached_member_thumbnail(ShareSession& session, const team::Member& member,
                                                     int64_t image_id) {
  std::string hash;
  {
    auto reader = session.readers.take();
    if (!reader) return std::nullopt;
    auto st = (*reader)->statements.get((*reader)->db, "SELECT hash, assignee FROM images WHERE id = ?1");
    if (!st || !(*st)->bind(1, image_id)) return std::nullopt;
    auto row = (*st)->step();
    if (!row || !*row) return std::nullopt;
    auto assignee = (*st)->col<std::optional<int64_t>>(1);
    if (member.role == "annotator" && !(assignee && *assignee == member.id)) return std::nullopt;
    hash = (*st)->col<std::string>(0);
  }
  // The hash becomes part of a file path, so its form is checked before the path is built.
  if (!images::is_content_hash(hash)) return std::nullopt;
  std::filesystem::path thumb = images::build_thumb_path(session.project->folder, hash);
  auto bytes = session.thumbs.read_kept(thumb);
  if (!bytes) return std::nullopt;
  return KeptThumbnail{std::move(bytes), protocol::guess_mime(thumb)};
}

std::string member_error_text(const AppError& e, const ShareSession& session) {
  // Only file and image errors are cut; the text of every other kind goes out as it is.
  if (e.kind != ErrorKind::Io && e.kind != ErrorKind::Image) return format_error(e);
  // Paths of the host's files stay on the host: cut every absolute path out of the cause.
  AppError clean = e;
  std::string out;
  const std::string& c = e.cause;
  for (size_t i = 0; i < c.size();) {
    // A slash begins a path only at the start or after one of these marks, so "and/or" or "3/4"
    // stays whole.
    bool starts = c[i] == '/' && (i == 0 || c[i - 1] == ' ' || c[i - 1] == '"' || c[i - 1] == '\'' ||
                                  c[i - 1] == ':' || c[i - 1] == '(' || c[i - 1] == '[');
    if (!starts) {
      out.push_back(c[i++]);
      continue;
    }
    // Spaces do not end a path, since folder names may hold them; a quote, a closing bracket or ":
    // " does. `open /data/a b.png: denied` becomes `open …: denied`.
    while (i < c.size() && c[i] != '"' && c[i] != '\'' && c[i] != ')' && c[i] != ']' &&
           !(c[i] == ':' && i + 1 < c.size() && c[i + 1] == ' '))
      ++i;
    out += "…";
  }
  std::string folder = session.project->folder.string();
  // Catches the project folder where the marks above did not, as after "=": with the folder
  // /data/p, "file=/data/p/x" becomes "file=…/x". The test for an empty folder must stay first,
  // because an empty text is found at 0 every time and the loop would not end.
  for (size_t p; !folder.empty() && (p = out.find(folder)) != std::string::npos;) out.replace(p, folder.size(), "…");
  clean.cause = out;
  return format_error(clean);
}

Result<json> dispatch_remote_call(ShareSession& session, state::StateRegistry* states, const team::Member& member,
                                  std::string_view name, const json& args) {
  // Copied once, so the whole call uses one host name even if the host changes it meanwhile.
  std::string host = options_copy(session).hostName;
  if (!is_remote_call(name)) return fail(AppError::message(i18n::translate("这个功能只能在发起人的电脑上用")));
  return run_call(session, states, member, name, args, host);
}

}  // namespace tagloom::share
