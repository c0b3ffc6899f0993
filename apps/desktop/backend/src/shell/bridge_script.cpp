#include "shell/bridge_script.hpp"

#include <sys/random.h>

#include <stdexcept>

namespace tagloom::shell {

namespace {
// invoke(cmd, args) -> Promise; the shell answers {ok: value} or {error: value}, and the promise
// rejects with the error value itself (the back end's text). Event callbacks are kept here by id;
// the shell keeps which ids listen to which event.
constexpr std::string_view kTemplate = R"JS((function () {
  'use strict';
  if (window.__TAGLOOM_INTERNALS__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tagloom;
  if (!handler) return;
  var key = '@KEY@';
  var callbacks = new Map();
  var nextId = 1;
  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, { fn: callback, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, message) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(message); } catch (e) { console.error(e); }
  }
  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('invalid command name');
    var message = { key: key, cmd: cmd };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = true;
    else message.args = args === undefined || args === null ? {} : args;
    return handler.postMessage(message).then(function (reply) {
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
      throw reply ? reply.error : 'no reply';
    });
  }
  function deliver(event, payload, ids) {
    for (var k = 0; k < ids.length; k++) runCallback(ids[k].handler, { event: event, id: ids[k].id, payload: payload });
  }
  Object.defineProperty(window, '__TAGLOOM_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      __deliver: deliver
    }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  std::string s(kTemplate);
  auto pos = s.find("@KEY@");
  s.replace(pos, 5, invoke_key);
  return s;
}

std::string make_invoke_key() {
  unsigned char b[32];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace tagloom::shell
