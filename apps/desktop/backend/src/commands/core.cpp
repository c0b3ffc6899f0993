/*
 * Registers the language switch, which runs on the calling thread instead of the pool, so the
 * switch is done before that thread can send its next command.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "i18n/translate.hpp"

namespace tagloom::commands {

namespace {
struct SetLanguageArgs {
  std::string lang;
};
}  // namespace

void register_core_commands(CommandTable& t) {
  t.add<SetLanguageArgs>(
      "set_language", [](const ArgReader& a) { return SetLanguageArgs{a.req<std::string>("lang")}; },
      [](Ctx&, SetLanguageArgs& a) -> Result<json> {
        i18n::set_language(a.lang);
        return json(nullptr);
      },
      /*in_place=*/true);
}

}  // namespace tagloom::commands
