/*
 * Builds the text report that goes with feedback: build and environment first, then the project's
 * task and the ends of its latest listed runs' files. Everything is gathered into one string,
 * which is then masked and at last capped. Parts that cannot be read are left out, so a broken run
 * folder does not stop the report.
 */
#include "update/diagnostics.hpp"

#include <cstdlib>
#include <vector>

#include "lib/updater_config.hpp"
#include "state/project.hpp"
#include "support/fs_util.hpp"
#include "support/stream_url.hpp"
#include "support/unicode.hpp"
#include "training/runs.hpp"
#include "version.hpp"

namespace tagloom::update {

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // An empty search text would match everywhere without moving `from` forward, and the loop would
  // not end.
  if (what.empty()) return;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(s, from, at - from);
    out += with;
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

void mask_folder(std::string& text, std::string folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  // What is left of a root such as "/" or "C:" is too short to stand for a home folder, and
  // replacing it would garble unrelated text.
  if (folder.size() < 4) return;
  replace_all(text, folder, "~");
  // A second pass finds the same folder written with forward slashes, as in "C:/Users/u" for a
  // Windows path.
  for (char& c : folder)
    if (c == '\\') c = '/';
  replace_all(text, folder, "~");
}

// Ends the part of an address that may hold user and password. Besides the URL's own delimiters,
// blanks, control characters, quotes and angle brackets count, since addresses in logs are often
// wrapped in them.
bool ends_authority(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '/' || c == '?' || c == '#' || u <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>';
}

// uv and pip print the proxy address they failed with, password and all.
std::string mask_user_info(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find("://", from)) != std::string::npos;) {
    size_t end = at + 3;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    // The scheme name stays in front untouched; the piece handed on starts at "://". As `end` lies
    // at least three bytes past `at`, each round moves forward.
    out.append(text, from, at - from);
    out += mask_stream_url(std::string_view(text).substr(at, end - at));
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string compact_sorted(const json& j) { return dump_json(sorted_json::parse(dump_json(j))); }

// A missing value arrives as null and reads as "false", like anything else that is not the boolean
// true.
std::string bool_text(const json& j) { return j.is_boolean() && j.get<bool>() ? "true" : "false"; }

}  // namespace

std::string tail_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  // A final newline opens no further line: "a\nb\n" gives "a" and "b", so it does not use up one
  // of the `n`.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  // Compared before subtracting, because the unsigned difference would wrap when there are fewer
  // than `n` lines.
  size_t start = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string mask_diagnostics(std::string text, const std::optional<std::string>& userprofile,
                             const std::optional<std::string>& home) {
  if (userprofile) mask_folder(text, *userprofile);
  if (home) mask_folder(text, *home);
  return mask_user_info(text);
}

std::string cap_diagnostics(std::string text) {
  size_t chars = char_count(text);
  if (chars <= kLogsCharCap) return text;
  // Characters are dropped from the front, which keeps the end of the report with the logs.
  size_t skip = chars - kLogsCharCap;
  size_t pos = 0;
  // Steps over whole UTF-8 sequences; a stray byte counts one, as char_count counts it.
  for (size_t seen = 0; seen < skip && pos < text.size(); ++seen) {
    auto c = static_cast<unsigned char>(text[pos]);
    // The leading bits give the sequence length: 0xE5 shifted right by 4 is 14, so three bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len > 1 && !is_valid_utf8(std::string_view(text).substr(pos, len))) len = 1;
    pos += len;
  }
  return "（前面的内容太长已省略）\n" + text.substr(pos);
}

std::string build_feedback_logs(const json& env, state::Project* project) {
  auto target = lib::this_build_target();
  std::string t = "Tagloom " TAGLOOM_VERSION " · linux " + target.arch + "\n";
  t += "\n## 训练环境\n";
  std::string variant = env.contains("variant") && env["variant"].is_string() ? env["variant"].get<std::string>() : "";
  // `env` has to be an object, as value() throws on other types.
  t += "托管环境：" + bool_text(env.value("managed", json())) + "，可用：" + bool_text(env.value("ready", json())) +
       "，推荐 PyTorch：" + variant + "\n";
  if (env.contains("gpu") && !env["gpu"].is_null()) t += "显卡：" + dump_json(env["gpu"]) + "\n";
  if (env.contains("info") && !env["info"].is_null()) t += "检查结果：" + compact_sorted(env["info"]) + "\n";
  if (env.contains("error") && env["error"].is_string()) t += "环境错误：" + env["error"].get<std::string>() + "\n";
  if (project) {
    t += "\n## 当前项目\n任务：" + project->task + "\n";
    // If the runs cannot be read, the report goes on without them.
    if (auto runs = training::query_runs(*project)) {
      for (size_t i = 0; i < runs->size() && i < 2; ++i) {
        const auto& run = (*runs)[i];
        json config = run.config;
        // Erased from a copy, so the run's own config keeps its class list.
        if (config.is_object()) config.erase("classes");
        t += "\n### 训练 " + run.name + "（" + run.status + "）\n配置：" + compact_sorted(config) + "\n";
        // Gives nothing when the path does not resolve, the file cannot be read or it is not
        // UTF-8; its section is then skipped.
        auto file_text = [&](const char* name) -> std::optional<std::string> {
          auto path = run.file(name);
          if (!path) return std::nullopt;
          auto text = read_file(*path);
          if (!text || !is_valid_utf8(*text)) return std::nullopt;
          return *text;
        };
        if (auto e = file_text("error.txt")) t += "出错信息：\n" + tail_lines(*e, 80) + "\n";
        if (auto l = file_text("log.txt")) t += "日志（最后 150 行）：\n" + tail_lines(*l, 150) + "\n";
      }
    }
  }
  // Masking comes before the cap: a cut through a home folder or an address could leave a piece
  // the masks no longer recognise.
  return cap_diagnostics(mask_diagnostics(std::move(t), env_text("USERPROFILE"), env_text("HOME")));
}

}  // namespace tagloom::update
