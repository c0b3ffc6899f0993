#pragma once
// Reading a command's camelCase argument object; each value is decoded by support/json_decode.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_decode.hpp"
#include "support/json_strict.hpp"

namespace tagloom::commands {

// Thrown by ArgReader and caught by the dispatcher before the body runs.
struct ArgError {
  std::string text;
};

// So command files name the decoder unqualified; specialisations of ArgDecode go into support.
using support::ArgDecode;
using support::decode_into;
using support::decode_record;
using support::describe_found;
using support::invalid_type;

class ArgReader {
 public:
  // `args` is null when the call carried raw bytes instead of a JSON object.
  ArgReader(std::string_view command, const json* args) : command_(command), args_(args) {}

  template <class T>
  T req(std::string_view key) const {
    const json* v = member(key);
    if (!v) throw ArgError{prefix(key) + "command " + std::string(command_) + " missing required key " + std::string(key)};
    auto r = ArgDecode<T>::decode(*v);
    if (!r) throw ArgError{prefix(key) + r.error()};
    return std::move(*r);
  }

  // Absent or null gives none.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = ArgDecode<T>::decode(*v);
    if (!r) throw ArgError{prefix(key) + r.error()};
    return std::optional<T>(std::move(*r));
  }

  std::string_view command() const { return command_; }

 private:
  const json* member(std::string_view key) const;
  std::string prefix(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: ";
  }

  std::string_view command_;
  const json* args_;
};

// The arguments of the many commands that take one id or one path.
struct IdArgs {
  int64_t id = 0;
};
inline IdArgs read_id(const ArgReader& a) { return IdArgs{a.req<int64_t>("id")}; }
struct PathArgs {
  std::string path;
};

}  // namespace tagloom::commands
