/*
 * Registers two commands that pass a URL or a path to the desktop helpers. Neither needs an open
 * project; a helper's failure becomes the command's error, and success is answered with null.
 */
#include "commands/command.hpp"
#include "commands/register.hpp"
#include "lib/desktop.hpp"

namespace tagloom::commands {

namespace {
struct UrlArgs {
  std::string url;
};
}  // namespace

void register_desktop_commands(CommandTable& t) {
  t.add<UrlArgs>(
      "open_url", [](const ArgReader& a) { return UrlArgs{a.req<std::string>("url")}; },
      [](Ctx&, UrlArgs& a) -> Result<json> {
        TRY(lib::open_in_browser(a.url));
        return json(nullptr);
      });
  t.add<PathArgs>(
      "reveal_path", [](const ArgReader& a) { return PathArgs{a.req<std::string>("path")}; },
      [](Ctx&, PathArgs& a) -> Result<json> {
        TRY(lib::reveal_path(a.path));
        return json(nullptr);
      });
}

}  // namespace tagloom::commands
