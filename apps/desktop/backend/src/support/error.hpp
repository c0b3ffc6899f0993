#pragma once
// The error of every command: a value, carried up to the command boundary and turned into text once.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tagloom {

enum class ErrorKind { Message = 0, Database = 1, Io = 2, Json = 3, Image = 4, Framework = 5 };

struct AppError {
  ErrorKind kind = ErrorKind::Message;
  std::string cause;  // finished text for Message/Framework, the library's cause text otherwise
  long http_status = 0;  // the status of an HTTP reply that failed the request; 0 when there was none

  static AppError message(std::string text) { return {ErrorKind::Message, std::move(text)}; }
  static AppError database(std::string cause) { return {ErrorKind::Database, std::move(cause)}; }
  static AppError io(std::string cause) { return {ErrorKind::Io, std::move(cause)}; }
  static AppError json(std::string cause) { return {ErrorKind::Json, std::move(cause)}; }
  static AppError image(std::string cause) { return {ErrorKind::Image, std::move(cause)}; }
  static AppError framework(std::string cause) { return {ErrorKind::Framework, std::move(cause)}; }
  // An operating-system error: "<system message> (os error N)".
  static AppError io_errno(int err);
  static AppError io_code(const std::error_code& ec);
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected(std::move(e)); }

// The untranslated text: the Chinese template's fixed part followed by the cause.
std::string format_error(const AppError& e);
// The text a command is rejected with, in the current language.
std::string localize_error(const AppError& e);

}  // namespace tagloom

// Propagates a failed Result out of the enclosing function; yields the value otherwise.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& tagloom_try_r_ = (expr);                                 \
    if (!tagloom_try_r_) return ::std::unexpected(std::move(tagloom_try_r_).error()); \
    std::move(tagloom_try_r_).value();                              \
  })
