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

// Called by the shell before the window closes: the page saves what it still holds and answers
// true when nothing is left unsaved. A page without the hook has nothing to save.
inline constexpr std::string_view kBeforeCloseName = "__TAGLOOM_BEFORE_CLOSE__";
inline constexpr std::string_view kBeforeCloseJs =
    "const f = window.__TAGLOOM_BEFORE_CLOSE__; return typeof f === 'function' ? (await f()) === true : true;";

// The script with this process's invoke key written into it (hex text, no quotes needed).
std::string bridge_script(std::string_view invoke_key);

// The dialog plugin's page script: alert() becomes a native message box (its promise settles when it
// is closed) and confirm() a native OK/Cancel box whose promise yields true for OK.
std::string_view dialog_page_script();
// The notification plugin's page script: window.Notification backed by the desktop's notifications;
// its permission is "granted" when they reach the desktop, else "denied".
std::string notification_page_script(bool granted);

// 64 hex characters from the system random generator.
std::string make_invoke_key();

}  // namespace tagloom::shell
