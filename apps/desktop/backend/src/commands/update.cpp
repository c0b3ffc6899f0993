// check_update, install_update, auto_update, cancel_update, feedback_logs and submit_feedback: the
// back end asks the update and feedback service only when one of them is called.
#include <chrono>
#include <thread>

#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "lib/updater_config.hpp"
#include "runtime/env_status.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/json_decode.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "update/check.hpp"
#include "update/device_id.hpp"
#include "update/diagnostics.hpp"
#include "update/feedback.hpp"
#include "update/install.hpp"
#include "update/net.hpp"
#include "update/settings.hpp"
#include "version.hpp"

namespace tagloom::support {
template <>
struct ArgDecode<update::FeedbackInput> {
  // Only message is required. The other fields keep their defaults when their key is absent, a
  // value that does not decode fails the whole input with that decoder's text, and unknown keys
  // are ignored.
  static std::expected<update::FeedbackInput, std::string> decode(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct FeedbackInput"));
    update::FeedbackInput in;
    auto it = v.find("message");
    if (it == v.end()) return std::unexpected(std::string("missing field `message`"));
    if (auto r = decode_into(in.message, *it); !r) return std::unexpected(r.error());
    // Pairs each key with a pointer to the field it fills, so one loop serves them all. The list
    // compiles only while these fields share one type; a field of another type needs its own step.
    for (auto [key, out] : {std::pair{"contact", &in.contact}, std::pair{"screenshot", &in.screenshot},
                            std::pair{"logs", &in.logs}}) {
      if (auto f = v.find(key); f != v.end())
        if (auto r = decode_into(*out, *f); !r) return std::unexpected(r.error());
    }
    return in;
  }
};
}  // namespace tagloom::support

namespace tagloom::commands {

namespace {

using namespace std::chrono_literals;

struct InstallArgs {
  std::string url;
  std::string sha256;
};
struct FeedbackArgs {
  update::FeedbackInput input;
};

// Answers the page's question whether there is a newer version; nothing is downloaded here. The
// reply is judged in order: no reply, an error status, a body that broke off, and only then the
// content.
Result<json> check_update(Ctx& ctx) {
  // A build without a service asks no one.
  if (update::update_settings().update_service.empty())
    return fail(AppError::message(i18n::translate("这个版本没有配置更新服务")));
  std::string id = update::device_id(ctx.app());
  std::string url = update::update_settings().update_service + "/update?" +
                    update::update_query(TAGLOOM_VERSION, lib::this_build_target().arch, id);
  // 10 << 20 is 10485760 bytes, given in the place where auto_update passes kSignatureCap.
  auto reply = update::net_request("GET", url, {}, "", 8s, 10 << 20);
  // The query of this URL is built with the device id, so the cause goes through without_queries
  // before it is shown in a message.
  if (!reply)
    return fail(AppError::message(i18n::tr("网络连接失败：{e}", {{"e", update::without_queries(reply.error().cause)}})));
  if (reply->status >= 400)
    return fail(AppError::message(i18n::tr("检查更新失败（{code}）", {{"code", std::to_string(reply->status)}})));
  if (reply->read_error) return fail(AppError::message(*reply->read_error));
  return update::update_info_from_reply(sanitize_utf8(reply->body), TAGLOOM_VERSION, i18n::current_language());
}

// The text of a download failure as the installer download words it.
std::string download_failure_text(const update::DownloadError& e) {
  // There is no default case: Mismatch leaves the switch and gets the checksum wording at the end,
  // as would a kind added later without a case of its own.
  switch (e.kind) {
    case update::DownloadFailure::Request:
      return i18n::tr("下载失败：{e}", {{"e", e.text}});
    case update::DownloadFailure::Interrupted:
      return i18n::tr("下载中断：{e}", {{"e", e.text}});
    case update::DownloadFailure::Save:
      return i18n::tr("保存安装包失败：{e}", {{"e", e.text}});
    case update::DownloadFailure::Cancelled:
      return i18n::translate("已取消下载");
    case update::DownloadFailure::Mismatch:
      break;
  }
  return i18n::translate("安装包校验不通过（可能没下载完整），请重试或到官网下载");
}

// Before the window goes for the package installer: it must be able to take over, or the user
// would see the program vanish with no update. The page learns the package's folder.
Status hand_over(lib::AppHandle& app, const std::filesystem::path& package, bool wait) {
  auto command = update::installer_command(package);
  auto problem = update::handover_problem(command);
  // For failures where the installer never started: the user still has the package, so the event
  // and the message both say where it is. Failures after a waited start do not come through here.
  auto refuse = [&](const std::string& why) {
    (void)app.emit("update-package", json{{"path", package.string()}, {"folder", package.parent_path().string()}});
    return fail(AppError::message(
        i18n::tr("打开安装程序失败：{e}。安装包在 {path}", {{"e", why}, {"path", package.string()}})));
  };
  if (problem) return refuse(*problem);
  // Without waiting, success means only that the installer was started as a detached process; how
  // it ends is not known here.
  if (!wait) {
    if (auto pid = spawn_detached(command, true); !pid) return refuse(pid.error().cause);
    return {};
  }
  // The result has two layers: the outer one fails when the command could not be run or waited
  // for, the inner one is empty when the installer ended without an exit code.
  auto code = run_and_wait(command, 1h);
  if (!code) return fail(AppError::message(i18n::tr("自动更新失败：{e}", {{"e", code.error().cause}})));
  // Only exit code 0 counts as success. Code 3 gives a message that names 3, and an empty code
  // gives the wording for an aborted installer.
  if (!*code || **code != 0) {
    std::string why = *code ? i18n::tr("安装程序以代码 {code} 结束", {{"code", std::to_string(**code)}})
                            : i18n::translate("安装程序被中止了");
    return fail(AppError::message(i18n::tr("自动更新失败：{e}", {{"e", why}})));
  }
  return {};
}

// Returns at once and exits from a detached thread 800 ms later, which leaves install_update time
// to return its answer to the page. The thread keeps a reference to the app, so the app must still
// exist by then.
void exit_after_install(lib::AppHandle& app) {
  std::thread([&app] {
    std::this_thread::sleep_for(800ms);
    app.exit(0);
  }).detach();
}

// Downloads the package the page names and starts its installer. Address, checksum and public key
// are tested first, so a request that cannot succeed touches neither the network nor the update
// folder.
Result<json> install_update(Ctx& ctx, const InstallArgs& a) {
  if (!update::is_download_url(a.url)) return fail(AppError::message(i18n::translate("安装包地址不对")));
  std::string expected = std::string(trim_unicode(a.sha256));
  // Lowers only the letters A to Z, so "9F" becomes "9f" and everything else stays as it was.
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A SHA-256 value is 32 bytes, written as two hex digits each, which makes 64 characters.
  if (expected.size() != 64) return fail(AppError::message(i18n::translate("缺少安装包校验值，请到官网下载")));
  auto key = update::parse_minisign_pubkey(update::update_settings().updater_pubkey);
  if (!key) return fail(AppError::message(i18n::translate("这个版本没有校验更新包的公钥，请到官网下载新版安装包")));
  // Shared with auto_update and held until this function returns. Both clear and fill the same
  // private folder, so without it one could delete the package the other is writing.
  std::lock_guard lock(update::install_lock());
  // Comes after the lock, so a call that is still waiting its turn does not disturb the download
  // state of the one at work.
  update::begin_package_download();
  auto folder = update::private_update_folder();
  if (!folder) return fail(AppError::message(folder.error().cause));
  update::clear_old_packages(*folder);
  auto minisig = update::fetch_signature(a.url + ".minisig");
  // A cancel during the signature fetch also leaves no signature, so it is tested first; otherwise
  // the user's own cancel would be reported as a failed download.
  if (!minisig && update::package_download_cancelled()) return fail(AppError::message(i18n::translate("已取消下载")));
  if (!minisig) return fail(AppError::message(i18n::tr("下载失败：{e}", {{"e", minisig.error().cause}})));
  // The installer download has both a checksum from the page and a signature fetched from beside
  // the package.
  update::PackageDownload d{a.url, *folder / update::installer_file_name(a.url), expected, *key, *minisig};
  if (auto r = update::download_package(ctx.app(), d); !r)
    return fail(AppError::message(download_failure_text(r.error())));
  // If the hand-over fails, TRY returns here and no exit is scheduled, so the program stays open
  // to show the error.
  TRY(hand_over(ctx.app(), d.final_path, false));
  exit_after_install(ctx.app());
  return json(nullptr);
}

// The updater's reply: {version, url, signature, notes?}, strictly.
struct UpdaterOffer {
  std::string version, url, signature;
};
// Gives an empty optional for anything that is not exactly an offer, so the caller needs only one
// test.
std::optional<UpdaterOffer> read_offer(std::string_view body) {
  auto j = parse_json_strict(body);
  if (!j || !j->is_object()) return std::nullopt;
  for (auto& [k, v] : j->items()) {
    // For "notes" the value must be a string or null; any other key must be one of the three
    // required names. A reply with an extra key such as "size" is refused whole.
    if (k == "notes" ? !(v.is_string() || v.is_null()) : (k != "version" && k != "url" && k != "signature"))
      return std::nullopt;
  }
  // The loop above only keeps out unknown keys; this one makes sure the required keys are there
  // and hold strings, which the get calls below rely on.
  for (const char* k : {"version", "url", "signature"})
    if (!j->contains(k) || !(*j)[k].is_string()) return std::nullopt;
  return UpdaterOffer{(*j)["version"].get<std::string>(), (*j)["url"].get<std::string>(),
                      (*j)["signature"].get<std::string>()};
}

// Finds, downloads and installs an update in one call. False means there is nothing newer; errors
// are worded differently for a missing key, a failed check and a failed installation.
Result<json> auto_update(Ctx& ctx) {
  auto unavailable = [](const std::string& e) {
    return fail(AppError::message(i18n::tr("自动更新不可用：{e}", {{"e", e}})));
  };
  auto key = update::parse_minisign_pubkey(update::update_settings().updater_pubkey);
  if (!key) return unavailable(key.error().cause);
  auto check_failed = [](const std::string& e) {
    return fail(AppError::message(i18n::tr("检查更新失败：{e}", {{"e", e}})));
  };
  auto failed = [](const std::string& e) { return fail(AppError::message(i18n::tr("自动更新失败：{e}", {{"e", e}}))); };
  // The double braces are literal text in this string; fill_updater_endpoint gets them together
  // with the build target.
  std::string endpoint = update::update_settings().updater_origin +
                         "/updater/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";
  std::string url = lib::fill_updater_endpoint(endpoint, lib::this_build_target());
  auto reply = update::net_request("GET", url, {}, "", 30s, update::kSignatureCap);
  if (!reply) return check_failed(reply.error().cause);
  // 204 is the service's normal answer for no update, so it must be tested before every status
  // other than 200 is treated as an error.
  if (reply->status == 204) return json(false);
  if (reply->status != 200) return check_failed(url + ": status code " + std::to_string(reply->status));
  if (reply->read_error) return check_failed(*reply->read_error);
  auto offer = read_offer(reply->body);
  if (!offer) return check_failed(i18n::translate("更新服务的回复不是更新信息"));
  // The version is compared here as well, so an offer of the running version or an older one ends
  // as no update.
  if (!update::is_newer(offer->version, TAGLOOM_VERSION)) return json(false);
  // The same places as the installer download: an offer cannot send us anywhere else.
  if (!update::is_download_url(offer->url)) return failed(i18n::translate("安装包地址不对"));

  // The same lock and the same order of steps as in install_update, since both use one folder and
  // one download state.
  std::lock_guard lock(update::install_lock());
  update::begin_package_download();
  auto folder = update::private_update_folder();
  if (!folder) return failed(folder.error().cause);
  update::clear_old_packages(*folder);
  // The offer carries no checksum, so that place stays empty and the signature is what the package
  // is checked against. This is why a mismatch below is worded as a wrong signature.
  update::PackageDownload d{offer->url, *folder / update::installer_file_name(offer->url), std::nullopt, *key,
                            offer->signature};
  if (auto r = update::download_package(ctx.app(), d); !r) {
    if (r.error().kind == update::DownloadFailure::Mismatch) return failed(i18n::translate("安装包的签名不对"));
    if (r.error().kind == update::DownloadFailure::Cancelled) return fail(AppError::message(i18n::translate("已取消下载")));
    return failed(r.error().text);
  }
  // Waits for the installer to end with code 0. Restarting sooner could bring the program back
  // while its files are still being replaced.
  TRY(hand_over(ctx.app(), d.final_path, true));
  ctx.app().restart();
  return json(true);
}

Result<json> submit_feedback(Ctx& ctx, const FeedbackArgs& a) {
  const std::string& constant = update::update_settings().feedback_key;
  // Said before the checks: whatever the user writes, this build cannot send it.
  if (constant.empty() || update::update_settings().update_service.empty())
    return fail(AppError::message(i18n::translate("这个版本没有配置反馈功能")));
  TRY(update::check_feedback(a.input));
  std::string id = update::device_id(ctx.app());
  // Seconds since the Unix epoch. A clock set before 1970 gives a negative number, which is sent
  // as 0.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string body = TRY(update::feedback_body(a.input, constant, id, now < 0 ? 0 : now));
  auto reply = update::net_request("POST", update::update_settings().update_service + "/feedback",
                                   {"Content-Type: application/json; charset=utf-8"}, body, 20s, 1 << 20);
  if (!reply)
    return fail(AppError::message(i18n::tr("网络连接失败，请检查网络后重试：{e}", {{"e", reply.error().cause}})));
  // When the body could not be read in full it is replaced by an empty one, so the reply is not
  // judged by half a text.
  TRY(update::judge_feedback_reply(reply->status, reply->read_error ? "" : reply->body));
  return json(nullptr);
}

}  // namespace

void register_update_commands(CommandTable& t) {
  t.add0("check_update", check_update);
  t.add<InstallArgs>(
      "install_update",
      [](const ArgReader& a) { return InstallArgs{a.req<std::string>("url"), a.req<std::string>("sha256")}; },
      [](Ctx& ctx, InstallArgs& a) { return install_update(ctx, a); });
  t.add0("auto_update", auto_update);
  t.add0("cancel_update", [](Ctx&) -> Result<json> {
    // Does not take the install lock: the running download holds it, and a cancel that waited for
    // it would come only after the download had ended.
    update::cancel_package_download();
    return json(nullptr);
  });
  t.add0("feedback_logs", [](Ctx& ctx) -> Result<json> {
    auto env = runtime::collect_env_status(ctx.state<runtime::Runtime>(), false);
    // Uses current instead of require_project, so the logs can be collected when no project is
    // open.
    auto project = ctx.state<state::AppState>().current();
    return json(update::build_feedback_logs(env, project.get()));
  });
  t.add<FeedbackArgs>(
      "submit_feedback", [](const ArgReader& a) { return FeedbackArgs{a.req<update::FeedbackInput>("input")}; },
      [](Ctx& ctx, FeedbackArgs& a) { return submit_feedback(ctx, a); });
}

}  // namespace tagloom::commands
