/*
 * Holds the JavaScript for the window's pages and fills in its placeholders. The bridge script
 * defines the internals object: invoke posts a command with the key to the shell and settles its
 * promise from the JSON reply, while events come in through __deliver and reach callbacks stored
 * by id. The dialog and notification scripts look that object up when they start and do nothing
 * without it, so they must run after the bridge script. make_invoke_key produces a key in the form
 * that bridge_script can insert.
 */
#include "shell/bridge_script.hpp"

#include <sys/random.h>

#include <stdexcept>

namespace tagloom::shell {

namespace {
// invoke(cmd, args) -> Promise; the arguments go as JSON text and the shell answers with the JSON
// text of {ok: value} or {error: value}; the promise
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
    else {
      try {
        message.args = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
    }
    return handler.postMessage(message).then(function (text) {
      var reply = null;
      try { reply = JSON.parse(text); } catch (e) { reply = null; }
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
// Runs after the bridge script; a page without the bridge keeps the browser's own boxes.
constexpr std::string_view kDialogScript = R"JS((function () {
  'use strict';
  var I = window.__TAGLOOM_INTERNALS__;
  if (!I) return;
  function box(message, buttons) {
    return I.invoke('plugin:dialog|message', {
      message: message === undefined ? '' : String(message), title: 'Tagloom', kind: 'info', buttons: buttons
    });
  }
  window.alert = function (message) {
    return box(message, 'Ok').then(function () {}, function (e) { console.error(e); });
  };
  // A box that could not be shown counts as Cancel, so nothing goes ahead unconfirmed.
  window.confirm = function (message) {
    return box(message, 'OkCancel').then(function (r) { return r === true; }, function (e) { console.error(e); return false; });
  };
})();
)JS";

// Replaces window.Notification with a class that sends title and body over the bridge; tag, icon
// and data stay on the page's object. Without permission the constructor fires "error" instead of
// calling the shell, and does so through setTimeout because the page can set onerror only after
// the constructor returns. fire calls the on... handler first and logs what it throws, so added
// listeners still run. In requestPermission an answer other than "granted" becomes "denied", while
// a failed request leaves the permission as it was.
constexpr std::string_view kNotificationScript = R"JS((function () {
  'use strict';
  var I = window.__TAGLOOM_INTERNALS__;
  if (!I) return;
  var permission = '@PERMISSION@';
  function fire(target, type) {
    var e = new Event(type);
    var h = target['on' + type];
    if (typeof h === 'function') { try { h.call(target, e); } catch (x) { console.error(x); } }
    target.dispatchEvent(e);
  }
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length === 0) throw new TypeError("Notification: 1 argument required, but only 0 present.");
      var o = options || {};
      this.title = String(title);
      this.body = o.body === undefined ? '' : String(o.body);
      this.tag = o.tag === undefined ? '' : String(o.tag);
      this.icon = o.icon === undefined ? '' : String(o.icon);
      this.data = o.data === undefined ? null : o.data;
      this.onclick = null; this.onshow = null; this.onerror = null; this.onclose = null;
      var self = this;
      if (permission !== 'granted') {
        setTimeout(function () { fire(self, 'error'); }, 0);
        return;
      }
      I.invoke('plugin:notification|notify', { options: { title: this.title, body: this.body } })
        .then(function () { fire(self, 'show'); }, function (e) { console.error(e); fire(self, 'error'); });
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      return I.invoke('plugin:notification|request_permission', {}).then(function (p) {
        permission = p === 'granted' ? 'granted' : 'denied';
        return permission;
      }, function () { return permission; }).then(function (p) {
        if (typeof callback === 'function') callback(p);
        return p;
      });
    }
  }
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
)JS";
}  // namespace

// Has no placeholder to fill, so a view of the constant is enough; it stays valid for the life of
// the program.
std::string_view dialog_page_script() { return kDialogScript; }

// Sets the permission the page starts with; requestPermission can change it later inside the page.
std::string notification_page_script(bool granted) {
  std::string s(kNotificationScript);
  auto pos = s.find("@PERMISSION@");
  // 12 is the length of the marker with both @ signs. The marker has to stay in the template,
  // since replace throws std::out_of_range when find returned npos.
  s.replace(pos, 12, granted ? "granted" : "denied");
  return s;
}

// The key lands unescaped inside a single-quoted JavaScript string, so it must hold no quote,
// backslash or line break. A key of ab12 turns the line into var key = 'ab12'; and the marker's 5
// characters are gone.
std::string bridge_script(std::string_view invoke_key) {
  std::string s(kTemplate);
  auto pos = s.find("@KEY@");
  s.replace(pos, 5, invoke_key);
  return s;
}

std::string make_invoke_key() {
  unsigned char b[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each round fills the part after the bytes
  // already received.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    // Throwing here keeps a partly filled buffer from ever becoming a key.
    if (n <= 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half first, then low half: the byte 0x2f becomes "2f", so each byte gives exactly two
  // characters.
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace tagloom::shell
