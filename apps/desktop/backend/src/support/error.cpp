/*
 * Builds I/O errors from system codes and renders an AppError as text, its kind choosing the
 * template that wraps the cause.
 */
#include "support/error.hpp"

#include <cstring>

#include "i18n/translate.hpp"

namespace tagloom {

AppError AppError::io_errno(int err) {
  // On Linux, 2 gives "No such file or directory (os error 2)".
  return io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

AppError AppError::io_code(const std::error_code& ec) {
  // Other categories number errors their own way, so strerror would describe an unrelated one.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_errno(ec.value());
  return io(ec.message());
}

namespace {
const char* template_of(ErrorKind k) {
  switch (k) {
    case ErrorKind::Database: return "数据库错误：{e}";
    case ErrorKind::Io: return "文件读写错误：{e}";
    case ErrorKind::Json: return "JSON 解析错误：{e}";
    case ErrorKind::Image: return "图片解码失败：{e}";
    // Null makes both formatters return the bare cause.
    default: return nullptr;
  }
}
}  // namespace

std::string format_error(const AppError& e) {
  const char* t = template_of(e.kind);
  if (!t) return e.cause;
  return i18n::fill(t, {{"e", e.cause}});
}

std::string localize_error(const AppError& e) {
  const char* t = template_of(e.kind);
  if (!t) return e.cause;
  // Translated before filling, so the lookup key stays free of the variable cause.
  return i18n::fill(i18n::translate(t), {{"e", e.cause}});
}

}  // namespace tagloom
