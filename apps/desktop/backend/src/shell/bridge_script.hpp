#pragma once
// The page side of the bridge, injected at document start into the window's own pages.
#include <string>
#include <string_view>

namespace tagloom::shell {

// The page's object; its presence tells the front end it runs in the desktop window.
inline constexpr std::string_view kInternalsName = "__TAGLOOM_INTERNALS__";
// window.webkit.messageHandlers.<this>
inline constexpr std::string_view kMessageHandler = "tagloom";
// Called by the shell to hand an event to the page's callbacks. Its arguments are texts: the event
// name, the payload as JSON and the listeners as JSON [{id, handler}]; nothing is spliced into code.
inline constexpr std::string_view kDeliverEventJs =
    "const i = window.__TAGLOOM_INTERNALS__; if (i) i.__deliver(event, JSON.parse(payload), JSON.parse(handlers));";

// The script with this process's invoke key written into it (hex text, no quotes needed).
std::string bridge_script(std::string_view invoke_key);

// 64 hex characters from the system random generator.
std::string make_invoke_key();

}  // namespace tagloom::shell
