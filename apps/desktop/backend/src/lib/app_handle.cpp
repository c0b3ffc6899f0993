/*
 * Supplies the default behaviour a shell inherits when it overrides only emit. Pieces of event
 * text are joined, the joined text is parsed, and the resulting value goes to emit, so one
 * override receives all three forms. The per-user folders come from the environment, the resource
 * folder from the running executable.
 */
#include "lib/app_handle.hpp"

#include <unistd.h>

#include <cstdlib>

#include "i18n/translate.hpp"

namespace tagloom::lib {

std::string join_parts(std::span<const std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string text;
  text.reserve(size);
  for (auto p : parts) text.append(p);
  return text;
}

namespace {
Result<std::filesystem::path> xdg_base(const char* var, const char* home_suffix) {
  const char* v = std::getenv(var);
  // An unset, empty or relative value falls through to HOME: with HOME=/home/a and ".config" the
  // result is /home/a/.config.
  if (v && *v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail(AppError::framework("unknown path: HOME is not set"));
  return std::filesystem::path(home) / home_suffix;
}
}  // namespace

Status AppHandle::emit_text(std::string_view event, std::string_view payload) {
  // Text that does not parse returns its error here, before emit is called.
  return emit(event, TRY(parse_json_strict(payload)));
}

Status AppHandle::emit_text_parts(std::string_view event, std::span<const std::string_view> parts) {
  return emit_text(event, join_parts(parts));
}

Result<std::filesystem::path> AppHandle::roaming_data_dir() {
  return TRY(xdg_base("XDG_CONFIG_HOME", ".config")) / kAppIdentifier;
}

Result<std::filesystem::path> AppHandle::local_data_dir() {
  return TRY(xdg_base("XDG_DATA_HOME", ".local/share")) / kAppIdentifier;
}

Result<std::filesystem::path> AppHandle::resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::framework("unknown path: " + ec.message()));
  return exe.parent_path();
}

}  // namespace tagloom::lib
