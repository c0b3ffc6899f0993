// The dispatcher's argument decoding: a command name, a line break, and the arguments' JSON text
// as the page sends them. A first line that names no command hands the arguments to every
// command's decoder. Only decoders run (the table's decode-only hook), never a command's body.
#include <cstdint>

#include "commands/command.hpp"
#include "fuzz_check.hpp"

using namespace tagloom;

namespace {

// `args` is null for a bytes payload, which carries no arguments.
void decode_with(const commands::Command& cmd, const json* args) {
  auto refused = cmd.decode_only(args);
  if (refused) {
    // Every refusal comes from the argument reader and names the command it was for.
    FUZZ_CHECK(refused->starts_with("invalid args `"));
    FUZZ_CHECK(refused->find("for command `" + cmd.name + "`") != std::string::npos);
    return;
  }
  if (!args) return;
  // What decodes still decodes after a trip through the text the page would send.
  auto again = parse_json_strict(dump_json(*args));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(!cmd.decode_only(&*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& table = commands::command_table();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const commands::Command* only = nullptr;
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    only = table.find(in.substr(0, nl));
    if (only) in.remove_prefix(nl + 1);
  }
  // The shell refuses arguments its strict reader refuses before any command sees them.
  auto args = parse_json_strict(in);
  if (!args) return 0;
  if (only) {
    decode_with(*only, &*args);
    decode_with(*only, nullptr);
    return 0;
  }
  for (const auto& [name, cmd] : table.all()) decode_with(cmd, &*args);
  return 0;
}
