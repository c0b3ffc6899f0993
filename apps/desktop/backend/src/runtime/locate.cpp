/*
 * Works out where the environment root, the Python interpreter and uv are, from the saved
 * settings, the runtime folders and the process environment. resolve_env_root is the base of the
 * managed paths, so changing that one setting moves the default interpreter and the bundled uv
 * place together. Nothing is created or started here.
 */
#include "runtime/locate.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/settings.hpp"
#include "support/unicode.hpp"

namespace tagloom::runtime {

namespace {
// A setting of white space alone counts as unset. The trimmed text is only tested: a non-blank
// value is used as written.
bool blank(const std::optional<std::string>& v) { return !v || trim_unicode(*v).empty(); }

// stat follows symbolic links, so a link to a program counts, while a folder named uv does not.
bool is_existing_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::filesystem::path resolve_env_root(const Runtime& rt) {
  auto s = lib::load_settings(rt.roaming_dir);
  if (!blank(s.env_root)) return std::filesystem::path(*s.env_root);
  return rt.local_dir;
}

std::filesystem::path resolve_env_python(const Runtime& rt) { return resolve_env_root(rt) / "env" / "bin" / "python"; }

std::optional<std::filesystem::path> find_python(const Runtime& rt) {
  auto s = lib::load_settings(rt.roaming_dir);
  if (!blank(s.python)) return std::filesystem::path(*s.python);
  auto managed = resolve_env_python(rt);
  // With the error code, a failed lookup reads as "not there" instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(managed, ec)) return managed;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_uv(const Runtime& rt) {
  auto s = lib::load_settings(rt.roaming_dir);
  std::vector<std::filesystem::path> candidates;
  if (!blank(s.uv)) candidates.emplace_back(*s.uv);
  candidates.push_back(resolve_env_root(rt) / "bin" / "uv");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      // "/a::/b" gives "/a", "" and "/b". Without a colon left, substr takes the whole rest.
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty entry would mean the current folder; a tool is never taken from there.
      if (!entry.empty()) candidates.push_back(std::filesystem::path(entry) / "uv");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  const char* home = std::getenv("HOME");
  if (home && *home) {
    candidates.push_back(std::filesystem::path(home) / ".local" / "bin" / "uv");
    candidates.push_back(std::filesystem::path(home) / ".cargo" / "bin" / "uv");
  }
  for (auto& c : candidates)
    if (is_existing_file(c)) return c;
  return std::nullopt;
}

}  // namespace tagloom::runtime
