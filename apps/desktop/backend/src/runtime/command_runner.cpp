/*
 * Runs an outside tool while two threads feed its outputs into one shared tail and the caller's
 * log, then turns the exit status into success or into a message that carries the tail. Installing
 * a package builds on this: the import is tried first in the chosen interpreter, and only if that
 * fails does uv install the package through the same runner.
 */
#include "runtime/command_runner.hpp"

#include <thread>

#include "i18n/translate.hpp"
#include "lib/settings.hpp"
#include "runtime/locate.hpp"
#include "runtime/worker.hpp"
#include "support/unicode.hpp"

namespace tagloom::runtime {

namespace {
std::string clean_log_line(std::string_view raw) {
  std::string text = sanitize_utf8(raw);
  // Trailing white space goes ("\r" before the line feed with it); leading white space stays.
  std::string_view trimmed = trim_unicode(text);
  // The end of the trimmed view is measured from the start of `text`, which keeps the indentation:
  // "  ab \r" is cut to 4 characters, "  ab".
  text.resize(trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
  // A progress line redrawn with "\r" shows its final state only.
  if (auto cr = text.rfind('\r'); cr != std::string::npos) text.erase(0, cr + 1);
  return text;
}
}  // namespace

void read_runtime_log(int fd, LogTail& tail, const LogFn& log) {
  LineReader reader(fd);
  while (auto raw = reader.next()) {
    std::string line = clean_log_line(*raw);
    if (line.empty()) continue;
    tail.push(line);
    if (log) log(line);
  }
}

Status run_command(ProcessBuilder b, const LogFn& log) {
  b.in = Stdio::Null;
  b.out = Stdio::Pipe;
  b.err = Stdio::Pipe;
  auto child = Child::spawn(b);
  if (!child)
    return fail(AppError::message(
        i18n::tr("无法启动 {prog}：{e}", {{"prog", quote_program(b.program)}, {"e", child.error().cause}})));
  LogTail tail;
  {
    // The descriptors are declared before the threads, so the threads are joined before the
    // descriptors close. Reading both pipes at once keeps the tool from blocking on a full one,
    // and the tail is complete before wait().
    Fd out = child->take_stdout(), err = child->take_stderr();
    std::jthread t_out([&] { read_runtime_log(out.get(), tail, log); });
    std::jthread t_err([&] { read_runtime_log(err.get(), tail, log); });
  }
  auto st = child->wait();
  if (!st) return fail(st.error());
  if (st->success()) return {};
  return fail(AppError::message(i18n::tr("命令失败（{status}）：{tail}", {{"status", st->text()}, {"tail", tail.joined()}})));
}

Status ensure_python_package(const Runtime& rt, const std::string& module, const std::string& package,
                             const LogFn& log) {
  auto python = find_python(rt);
  if (!python) return fail(AppError::message(i18n::translate("还没有训练环境，请先到「设置」里安装")));
  ProcessBuilder probe(python->string(), {"-c", "import " + module});
  // A probe that could not even be started counts as a missing module too.
  if (auto r = run_captured(probe); r && r->status.success()) return {};
  auto uv = find_uv(rt);
  if (!uv) return fail(AppError::message(i18n::tr("缺少 {package}，并且没有找到 uv，无法自动安装", {{"package", package}})));
  if (log) log(i18n::tr("首次使用，正在安装 {package}…", {{"package", package}}));
  ProcessBuilder install(uv->string(), {"pip", "install", "--python", python->string(), package});
  if (lib::load_settings(rt.roaming_dir).mirror == "china") {
    install.arg("--index-url");
    install.arg(pypi_mirror_index());
  }
  return run_command(std::move(install), log);
}

}  // namespace tagloom::runtime
