#include "commands/args.hpp"

namespace tagloom::commands {

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + dump_json(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_found(v) + ", expected " + std::string(expected);
}

const json* ArgReader::member(std::string_view key) const {
  if (!args_) {
    throw ArgError{prefix(key) + "command " + std::string(command_) + " expected a value for key " +
                   std::string(key) + " but the IPC call used a bytes payload"};
  }
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  if (it == args_->end()) return nullptr;
  return &*it;
}

}  // namespace tagloom::commands
