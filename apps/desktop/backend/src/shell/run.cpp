/*
 * Opens the GTK window with its WebKit view, answers the page's requests and calls, and runs the
 * main loop until the program ends or starts itself again. A call arrives in on_message, which
 * checks it; route passes it to run_plugin or to the dispatcher, and a shared Reply carries the
 * answer back. Events go the other way: ShellApp posts them to the main queue and Shell::deliver
 * runs a script in the page with the handlers registered for them. Worker threads build responses
 * and hand them back through post_to_main. run() depends on its order of setup and shutdown.
 */
#include "shell/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "lib/desktop.hpp"
#include "app/startup.hpp"
#include "runtime/sites.hpp"
#include "shell/bridge_script.hpp"
#include "shell/dialogs.hpp"
#include "shell/drop.hpp"
#include "shell/languages.hpp"
#include "shell/main_queue.hpp"
#include "shell/notifications.hpp"
#include "shell/painting.hpp"
#include "shell/permissions.hpp"
#include "shell/icon.hpp"
#include "shell/schemes.hpp"
#include "shell/worker_pool.hpp"
#include "support/process.hpp"
#include "version.hpp"
#include "webui/front_end.hpp"

namespace tagloom::shell {

namespace {

constexpr int kInnerWidth = 1440, kInnerHeight = 900;
constexpr int kMinWidth = 1100, kMinHeight = 700;

// Both are set by tasks on the main thread before gtk_main_quit and read by run() once the loop
// has ended. When neither exit nor restart was asked for, closing the window ends the program with
// 0.
std::atomic<int> exit_code{0};
std::atomic<bool> restart_requested{false};

// ---------- answering a page's call ----------

// One call's reply; may be answered from any thread, the answer goes out on the main thread.
class Reply {
 public:
  // Takes its own references, because the answer is usually sent after the message handler has
  // returned and its arguments are gone.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // The answer goes back as JSON text, which the bridge script parses in the page: a string
  // crosses to the page far faster than a value built here of a large reply.
  static void answer(std::shared_ptr<Reply> self, bool ok, const json& value) {
    // The page receives {"ok": value} or {"error": value}. The text is built on the calling
    // thread, so the main thread only has to pass on a string.
    std::string text = dump_json(ok ? json{{"ok", value}} : json{{"error", value}});
    // The task holds a share of the reply, which keeps the message reply and its context alive
    // until the answer is out. After close_main_queue the task is dropped and the page gets no
    // answer.
    post_to_main([self = std::move(self), text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(self->context_, text.c_str());
      webkit_script_message_reply_return_value(self->reply_, v);
      g_object_unref(v);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A missing property, one that is not a string and an empty string all come back as the empty
// string, so callers cannot tell them apart.
std::string jsc_string(JSCValue* obj, const char* prop) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(obj, prop);
  if (!v || !jsc_value_is_string(v)) return {};
  g_autofree char* s = jsc_value_to_string(v);
  return s ? s : "";
}

// Differences are collected over the full length instead of stopping at the first one, so the time
// taken does not tell how many leading characters match. Only a different length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Accepts ASCII letters and digits and the four marks '-', '/', ':' and '_': "drag-drop" passes,
// while an empty name or one with a space does not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

class ShellApp;

// ---------- the window ----------

class Shell {
 public:
  // notifier_ and key_ must be set before build runs, since build writes the key and the
  // notifier's availability into the scripts it injects.
  Shell(state::StateRegistry& states, commands::Dispatcher& dispatcher, lib::AppHandle& app,
        std::unique_ptr<Notifier> notifier, bool automation)
      : states_(states), dispatcher_(dispatcher), app_(app), notifier_(std::move(notifier)), key_(make_invoke_key()) {
    build(automation);
  }

  GtkWidget* window() const { return window_; }
  // Kept apart from build so that run() can finish setup_app before the page starts and makes its
  // first calls.
  void load() { webkit_web_view_load_uri(view_, start_page().c_str()); }

  // Closing the window (its close button, the page, a signal): the page first saves what it still
  // holds and the shell waits for that, at most kCloseFlushMs. When the save fails or does not end
  // in time, the user is asked whether to close anyway.
  bool closing() const { return closing_; }
  // Returns at once. The outcome comes through after_flush, either from the page's answer or from
  // the timer after 5000 ms. Further requests while one is under way are ignored, and without a
  // window there is no page to ask, so the loop ends directly.
  void request_close() {
    if (!window_ || !view_) return gtk_main_quit();
    if (closing_) return;
    closing_ = true;
    awaiting_flush_ = true;
    flush_timer_ = g_timeout_add(kCloseFlushMs, +[](gpointer p) -> gboolean {
      auto* self = static_cast<Shell*>(p);
      // This source ends itself by returning G_SOURCE_REMOVE. The id is cleared first, or
      // after_flush would remove the same source a second time.
      self->flush_timer_ = 0;
      self->after_flush(false);
      return G_SOURCE_REMOVE;
    }, this);
    webkit_web_view_call_async_javascript_function(
        view_, kBeforeCloseJs.data(), kBeforeCloseJs.size(), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          // A page that cannot run the hook (not loaded, not ours) holds nothing to save.
          bool saved = !v || jsc_value_to_boolean(v);
          if (err) g_error_free(err);
          if (v) g_object_unref(v);
          static_cast<Shell*>(p)->after_flush(saved);
        },
        this);
  }

  // Main thread.
  void notify(const std::string& title, const std::string& body) { notifier_->show(title, body); }

  // Main thread. A window the user is already in needs no hint.
  void request_attention() {
    if (window_ && !gtk_window_is_active(GTK_WINDOW(window_))) gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }

  // Main thread: hands an event to every page callback listening to it.
  void deliver(const std::string& event, const std::string& payload) {
    auto it = listeners_.find(event);
    // An event nobody listens to is dropped, not kept for a listener that registers later.
    if (it == listeners_.end() || it->second.empty()) return;
    json handlers = json::array();
    for (auto& l : it->second) handlers.push_back(json{{"id", l.id}, {"handler", l.handler}});
    // The keys are the names under which the script sees its arguments, so they must match
    // kDeliverEventJs. payload is already JSON text and crosses as a plain string, as does the
    // list of handlers.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&b, "{sv}", "handlers", g_variant_new_string(dump_json(handlers).c_str()));
    webkit_web_view_call_async_javascript_function(view_, kDeliverEventJs.data(), kDeliverEventJs.size(),
                                                   g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  }

 private:
  // id is the number the shell gave out and unlisten takes back; handler is the page's own number
  // for its callback, returned to it unchanged with each event.
  struct Listener {
    uint64_t id;
    uint64_t handler;
  };

  static constexpr guint kCloseFlushMs = 5000;

  void after_flush(bool saved) {
    if (!awaiting_flush_) return;  // the other of the reply and the deadline came first
    awaiting_flush_ = false;
    // Reached with a live timer when the page answered before the deadline. Without the removal
    // the timer would fire during the question below or a later attempt to close.
    if (flush_timer_) g_source_remove(flush_timer_);
    flush_timer_ = 0;
    if (saved) return gtk_main_quit();
    json ask = {{"title", "Tagloom"},
                {"message", i18n::translate("有修改还没有保存，仍然关闭吗？")},
                {"kind", "warning"},
                {"buttons", "YesNo"}};
    // Anything but a plain true keeps the window open and lets the next request begin again with a
    // fresh flush. While the question is open closing_ stays true, so another click on the close
    // button does nothing, but a signal ends the loop.
    message_dialog(GTK_WINDOW(window_), ask, [this](json yes) {
      if (yes.is_boolean() && yes.get<bool>()) return gtk_main_quit();
      closing_ = false;
    });
  }

  // Sets up the shared context first, then the injected scripts and message handlers, then the
  // view and last the window around it. The view takes the context, the content manager and the
  // settings when it is created, so those have to be ready by then.
  void build(bool automation) {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    {
      // "auto" language in the page follows navigator.language, which must be the system's.
      auto tags = locale_languages(g_get_language_names());
      std::vector<const char*> list;
      for (auto& t : tags) list.push_back(t.c_str());
      // The array must end with a null pointer. Its entries point into tags, which therefore has
      // to stay unchanged until the call below is done.
      list.push_back(nullptr);
      if (!tags.empty()) webkit_web_context_set_preferred_languages(ctx, list.data());
    }
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Secure means that content of these schemes is not treated as mixed content; CORS-enabled
    // means that a page of another origin may send CORS requests to them.
    for (const char* scheme : {"app", "tg"}) {
      webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    }
    webkit_web_context_register_uri_scheme(ctx, "app", on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(ctx, "tg", on_tg_request, this, nullptr);
#ifdef TAGLOOM_TEST_BUILD
    if (automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#else
    // In these builds the --automation argument has no effect: the view is created with automation
    // off.
    automation = false;
#endif

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Patterns name no port: every call is checked against the page's whole origin (is_own_page).
    const char* allow[] = {"app://*/*", webui::development_front_end() ? "http://127.0.0.1/*" : nullptr, nullptr};
    // The bridge first: the plugins' page scripts build on it.
    for (const std::string& script : {bridge_script(key_), std::string(dialog_page_script()),
                                      notification_page_script(notifier_->available())}) {
      // The pattern list ends at its first null, so without the development front end the scripts
      // go to app: pages alone. They run at document start, before the page's own scripts, and in
      // the top frame only, so an embedded frame gets no bridge.
      WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
    // Connected before the handler name is registered, so no message can arrive while nobody
    // listens. The part after "::" limits the signal to messages of that one handler.
    g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler.data(), nullptr);
#ifdef TAGLOOM_TEST_BUILD
    if (automation) {
      g_signal_connect(ucm, "script-message-with-reply-received::tagloomTest", G_CALLBACK(on_test_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tagloomTest", nullptr);
    }
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context and the automation flag can only be given at construction, hence g_object_new
    // with properties. The view keeps its own references to the content manager and the settings,
    // so ours are released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<Shell*>(self)->request_close();
                     }),
                     this);
    // These run before the view's built-in drag handling. For a file drag the motion and drop
    // handlers return TRUE, which ends the emission; the other two signals have no return value,
    // so their handlers stop the emission by name. For other drags the view's own handling goes
    // on.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Tagloom");
    gtk_window_set_role(GTK_WINDOW(window_), kMainWindowLabel.data());
    gtk_window_set_default_size(GTK_WINDOW(window_), kInnerWidth, kInnerHeight);
    GdkGeometry geo{};
    geo.min_width = kMinWidth;
    geo.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Takes back the hint set by request_attention once the user is in the window.
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                       if (gtk_window_is_active(w)) gtk_window_set_urgency_hint(w, FALSE);
                     }),
                     nullptr);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->request_close();
                       return TRUE;  // the window goes when the page has saved, or the user says so
                     }),
                     this);
    // With window_ null, a later request_close quits directly and request_attention does nothing
    // instead of using a destroyed widget.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Shell*>(self)->window_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  // ---------- schemes: answered on a worker, finished on the main thread ----------

  static void finish(WebKitURISchemeRequest* req, SchemeResponse r) {
    // The body moves into a string on the heap that the GBytes frees when its last user is done,
    // so a large response is streamed without a copy of its bytes.
    auto* holder = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    auto ct = r.header("Content-Type");
    if (!ct.empty()) webkit_uri_scheme_response_set_content_type(resp, ct.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    // Gives back the reference taken in answer_on; the request must not be used after this.
    g_object_unref(req);
  }

  template <class Build>
  static void answer_on(WorkerPool& pool, WebKitURISchemeRequest* req, Build build) {
    // Keeps the request alive while a worker builds the response; finish releases it on the main
    // thread.
    g_object_ref(req);
    // The path is read and copied here, so the worker does not touch the WebKit request. A null or
    // empty path counts as "/".
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (path.empty()) path = "/";
    pool.post([req, path = std::move(path), build = std::move(build)] {
      SchemeResponse r = build(path);
      post_to_main([req, r = std::move(r)]() mutable { finish(req, std::move(r)); });
    });
  }

  static void on_app_request(WebKitURISchemeRequest* req, gpointer self) {
    answer_on(static_cast<Shell*>(self)->app_pool_, req, [](const std::string& path) { return app_response(path); });
  }

  static void on_tg_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    answer_on(self->tg_pool_, req, [self](const std::string& path) { return tg_response(self->states_, path); });
  }

  // ---------- the bridge ----------

  bool from_own_page() const {
    // Asks the view for its current address instead of believing the message. Before anything has
    // loaded there is none, and the call fails.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && is_own_page(uri);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* raw, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto reply = std::make_shared<Reply>(raw, jsc_value_get_context(msg));
    // The object check comes first because jsc_string reads a property of the message. Whichever
    // of the three checks fails, the page sees the same text.
    if (!jsc_value_is_object(msg) || !self->from_own_page() || !constant_time_equal(jsc_string(msg, "key"), self->key_)) {
      Reply::answer(reply, false, json("invalid call"));
      return TRUE;
    }
    std::string cmd = jsc_string(msg, "cmd");
    bool bytes = false;
    {
      g_autoptr(JSCValue) b = jsc_value_object_get_property(msg, "bytes");
      bytes = b && jsc_value_is_boolean(b) && jsc_value_to_boolean(b);
    }
    // Stays "{}" when the call is marked as bytes, and also when args is missing or not a string,
    // so a call without arguments still parses as an empty object.
    std::string args_text = "{}";
    if (!bytes) {
      // The bridge script sends the arguments as JSON text: one string crosses from the page far
      // faster than an object tree of hundreds of annotations.
      g_autoptr(JSCValue) a = jsc_value_object_get_property(msg, "args");
      g_autofree char* t = a && jsc_value_is_string(a) ? jsc_value_to_string(a) : nullptr;
      if (t) args_text = t;
    }
    self->route(cmd, bytes, std::move(args_text), std::move(reply));
    return TRUE;
  }

  // Arguments the strict reader refuses (nesting past its depth cap among them) fail the call
  // with the reason, before any command sees them.
  static Result<json> parse_args(const std::string& text, const std::string& name) {
    auto v = parse_json_strict(text);
    if (!v) return fail(AppError::message("invalid args for command `" + name + "`: " + v.error().cause));
    return v;
  }

  // Names of the form "plugin:dialog|open" are handled here on the main thread; others are looked
  // up in the command table. In both cases an unknown or disallowed name is answered before its
  // arguments are parsed.
  void route(const std::string& name, bool bytes, std::string args_text, std::shared_ptr<Reply> reply) {
    if (auto plugin = parse_plugin_command(name)) {
      if (!plugin_command_allowed(kMainWindowLabel, *plugin)) return Reply::answer(reply, false, not_allowed_text(name));
      json args = json::object();
      if (!bytes) {
        auto parsed = parse_args(args_text, name);
        if (!parsed) return Reply::answer(reply, false, json(parsed.error().cause));
        args = std::move(*parsed);
      }
      return run_plugin(name, *plugin, args, std::move(reply));
    }
    const commands::Command* cmd = commands::command_table().find(name);
    if (!cmd) return Reply::answer(reply, false, json(commands::not_found_text(name)));
    // Captures copies, the reply among them, because it may run on a pool thread after route has
    // returned.
    auto call_with = [this, name, bytes, reply](std::string text) {
      commands::Call call;
      call.name = name;
      if (!bytes) {
        auto parsed = parse_args(text, name);
        if (!parsed) return Reply::answer(reply, false, json(parsed.error().cause));
        call.args = std::move(*parsed);
      }
      // Shares the reply with the command, which may answer from another thread and long after
      // invoke has returned.
      call.respond = [reply](bool ok, json value) { Reply::answer(reply, ok, value); };
      // A call the dispatcher does not accept is answered here, or the page would wait for it
      // without end.
      if (!dispatcher_.invoke(std::move(call))) Reply::answer(reply, false, json(commands::not_found_text(name)));
    };
    // Only the in-place command is decoded here; every other call's arguments are read off the main thread.
    if (cmd->in_place) return call_with(std::move(args_text));
    invoke_pool_.post([call_with, text = std::move(args_text)]() mutable { call_with(std::move(text)); });
  }

  static std::string str_arg(const json& a, const char* key) {
    // Anything but a string under key gives the empty string. contains is asked first because
    // operator[] on a constant object needs the key to exist.
    return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
  }

  // Each command handled here returns from its own branch. One that the permissions allow but no
  // branch handles, such as a menu command, falls through to the refusal at the end and is
  // reported as not found.
  void run_plugin(const std::string& name, const PluginCommand& p, const json& args, std::shared_ptr<Reply> reply) {
    auto ok = [&](json v) { Reply::answer(reply, true, v); };
    auto refuse = [&](std::string text) { Reply::answer(reply, false, json(std::move(text))); };
    GtkWindow* win = GTK_WINDOW(window_);
    const json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
    // Owns a share of the reply, unlike ok and refuse, which refer to the parameter and may only
    // be used before this method returns. The dialogs get this one so that they can answer later.
    auto later = [reply](json v) { Reply::answer(reply, true, v); };
    if (p.plugin == "app") {
      if (p.command == "version") return ok(TAGLOOM_VERSION);
      if (p.command == "name") return ok("Tagloom");
      if (p.command == "identifier") return ok(lib::kAppIdentifier);
      if (p.command == "shell_version")
        return ok(fmt_version(webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
      if (p.command == "supports_multiple_windows") return ok(false);
    } else if (p.plugin == "dialog") {
      if (p.command == "open") return open_dialog(win, options, later);
      if (p.command == "save") return save_dialog(win, options, later);
      // message takes its fields from the arguments themselves, while open and save take them from
      // "options".
      if (p.command == "message") return message_dialog(win, args, later);
    } else if (p.plugin == "event") {
      std::string event = str_arg(args, "event");
      // After this check args is known to be an object: for anything else str_arg gives an empty
      // name, which is not valid. The contains calls below rely on that.
      if (!valid_event_name(event)) return refuse("invalid event name: " + event);
      if (p.command == "listen") {
        if (!args.contains("handler") || !args["handler"].is_number_unsigned()) return refuse("invalid event handler");
        // Numbers run across all events and do not start again when a new page loads, so an old id
        // cannot hit a newer listener.
        uint64_t id = next_event_id_++;
        listeners_[event].push_back({id, args["handler"].get<uint64_t>()});
        return ok(id);
      }
      if (p.command == "unlisten") {
        auto it = listeners_.find(event);
        if (it != listeners_.end() && args.contains("eventId") && args["eventId"].is_number_unsigned()) {
          uint64_t id = args["eventId"].get<uint64_t>();
          // Only the named event's list is searched. An id that is not in it changes nothing, and
          // the page still gets a success.
          std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
        }
        return ok(nullptr);
      }
      if (p.command == "emit" || p.command == "emit_to") {
        // Goes straight back to the page's own listeners, before the call itself is answered. Both
        // commands act alike here, and a missing payload is delivered as null.
        deliver(event, dump_json(args.contains("payload") ? args["payload"] : json(nullptr)));
        return ok(nullptr);
      }
    } else if (p.plugin == "notification") {
      const bool granted = notifier_->available();
      if (p.command == "is_permission_granted") return ok(granted);
      if (p.command == "request_permission") return ok(granted ? "granted" : "denied");
      if (p.command == "notify") {
        // The title and body may sit under "options" or directly in the arguments.
        const json& o = args.is_object() && args.contains("options") ? args["options"] : args;
        if (!o.is_object() || !o.contains("title") || !o["title"].is_string()) return refuse("invalid notification: no title");
        notifier_->show(o["title"].get<std::string>(), str_arg(o, "body"));
        return ok(nullptr);
      }
    } else if (p.plugin == "window") {
      if (auto v = window_query(p.command)) return ok(*v);
    }
    refuse(commands::not_found_text(name));
  }

  static std::string fmt_version(unsigned a, unsigned b, unsigned c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  }

  // GTK measures in logical pixels and the page is given device pixels: an inner size of 1440 by
  // 900 at scale 2 is reported as 2880 by 1800. Before the window is realised gw is null, and
  // positions, outer size and state flags come out as zero. An unknown query gives nullopt, which
  // run_plugin reports as not found.
  std::optional<json> window_query(std::string_view q) {
    GtkWindow* w = GTK_WINDOW(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    int scale = gtk_widget_get_scale_factor(window_);
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    if (q == "title") return json(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (q == "scale_factor") return json(scale);
    if (q == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (q == "outer_size" || q == "outer_position") {
      GdkRectangle r{};
      // The frame extents include the window manager's border and title bar, which the inner size
      // and position leave out.
      if (gw) gdk_window_get_frame_extents(gw, &r);
      if (q == "outer_size") return json{{"width", r.width * scale}, {"height", r.height * scale}};
      return json{{"x", r.x * scale}, {"y", r.y * scale}};
    }
    if (q == "inner_position") {
      int x = 0, y = 0;
      if (gw) gdk_window_get_origin(gw, &x, &y);
      return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (q == "is_maximized") return json(gtk_window_is_maximized(w) != FALSE);
    if (q == "is_minimized") return json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (q == "is_fullscreen") return json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (q == "is_focused") return json(gtk_window_is_active(w) != FALSE);
    if (q == "is_visible") return json(gtk_widget_get_visible(window_) != FALSE);
    if (q == "is_decorated") return json(gtk_window_get_decorated(w) != FALSE);
    // GTK has no separate switch for maximising, so both questions get the same answer.
    if (q == "is_resizable" || q == "is_maximizable") return json(gtk_window_get_resizable(w) != FALSE);
    if (q == "is_minimizable" || q == "is_closable" || q == "is_enabled") return json(true);
    if (q == "is_always_on_top") return json((st & GDK_WINDOW_STATE_ABOVE) != 0);
    if (q == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return json(dark ? "dark" : "light");
    }
    return std::nullopt;
  }

  // ---------- navigation: only our own pages load in the view ----------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Responses keep WebKit's default handling. The two remaining types, navigation and new
    // window, both carry a navigation action, which the cast below needs.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    g_autofree char* scheme = g_uri_parse_scheme(u.c_str());
    std::string s = scheme ? scheme : "";
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    bool dev_page = webui::development_front_end() && on_development_server(u);
    // Decides by scheme: an app: link loads in the view, an https: link opens in the user's
    // browser while the view stays where it is, and a mailto: link is ignored. A request for a new
    // window is not granted even for an app: page, as there is only this one view.
    if (!new_window && (s == "app" || dev_page || u == "about:blank" || u == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
    } else {
      if (s == "http" || s == "https") (void)lib::open_in_browser(u);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    // A new document has none of the old page's callbacks.
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->listeners_.clear();
  }

  // The web view shows its own error page; a developer also learns what to start.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
    if (webui::development_front_end() && uri && on_development_server(uri))
      std::cerr << "tagloom: the development server at " << webui::kDevServerUrl << " did not answer ("
                << (error ? error->message : "no reason given") << "); start it with npm run dev in apps/desktop/ui\n";
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    std::fputs("tagloom: the page's process ended; reloading\n", stderr);
    // Starts over at the start page; when that load commits, on_load_changed drops the listeners
    // of the ended page.
    webkit_web_view_load_uri(view, start_page().c_str());
  }

  // ---------- file drops ----------

  static bool offers_files(GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is the page's own
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next)
      if (GDK_POINTER_TO_ATOM(l->data) == uri_list) return true;
    return false;
  }

  // Sent through the same queue as the back end's events, so drag events reach the page in the
  // order they were emitted. The position is the last one seen by a motion or a drop.
  void emit_drag(const char* type, const std::vector<std::string>& paths) {
    json p = json::array();
    for (auto& s : paths) p.push_back(s);
    (void)app_.emit(kDragDropEvent,
                    json{{"type", type}, {"paths", p}, {"position", json{{"x", drag_x_}, {"y", drag_y_}}}});
  }

  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!offers_files(ctx)) return FALSE;
    self->drag_x_ = x;
    self->drag_y_ = y;
    // A motion after a leave means the drag is still over the window, so the leave waiting in the
    // idle callback is cancelled.
    self->leave_pending_ = false;
    // The drag source has to be told that a copy is accepted, or releasing the button here would
    // not count as a drop.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!self->dragging_) {
      self->dragging_ = true;
      self->dropping_ = false;
      self->entered_ = false;
      // The paths are not known yet. "enter" is sent from on_drag_data_received once they have
      // come.
      self->request_paths(w, ctx, time);
    } else if (self->entered_) {
      // Before the paths of "enter" have come, a move has nothing to add.
      self->emit_drag("over", {});
    }
    return TRUE;
  }

  static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Not a file drag the shell has taken on, so the view's own handling runs.
    if (!self->dragging_) return;
    g_signal_stop_emission_by_name(w, "drag-leave");
    (void)ctx;
    // GTK sends a leave right before a drop: wait a turn so a drop can cancel it.
    self->leave_pending_ = true;
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* s = static_cast<Shell*>(d);
          // False as well when a drop has already been completed in between, because on_drag_drop
          // clears leave_pending_.
          if (s->leave_pending_ && !s->dropping_) {
            s->leave_pending_ = false;
            s->dragging_ = false;
            s->entered_ = false;
            s->emit_drag("leave", {});
          }
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!offers_files(ctx)) return FALSE;
    self->drag_x_ = x;
    self->drag_y_ = y;
    self->dropping_ = true;
    self->leave_pending_ = false;
    self->request_paths(w, ctx, time);
    return TRUE;
  }

  void request_paths(GtkWidget* w, GdkDragContext* ctx, guint time) {
    // drag-data-received does not say who asked for the data, so requests are counted. A quick
    // drop can leave two open, one from the first motion and one from the drop.
    ++pending_paths_;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  static void on_drag_data_received(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                                    guint time, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->pending_paths_ == 0) return;  // not asked for by the shell: the view's own
    // Counted down before any early return, so an answer that comes after the drag has left still
    // settles its request.
    --self->pending_paths_;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    if (!self->dragging_ && !self->dropping_) return;  // the drag left before its paths came
    const guchar* raw = gtk_selection_data_get_data(sel);
    gint len = gtk_selection_data_get_length(sel);
    // A failed transfer reports a negative length and gives an empty list; the event is still
    // sent, so the page's state moves on.
    auto paths = raw && len > 0 ? paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), len))
                                : std::vector<std::string>{};
    // With two requests open, the first answer takes the count from 2 to 1 and sends only "enter";
    // the second takes it to 0 and sends "drop". When "enter" was sent earlier, the single answer
    // to the drop sends just "drop".
    if (!self->entered_) {
      self->entered_ = true;
      self->emit_drag("enter", paths);
    }
    // A drop that came before the paths of "enter" waits for its own answer.
    if (self->dropping_ && self->pending_paths_ == 0) {
      self->dropping_ = false;
      self->dragging_ = false;
      self->entered_ = false;
      self->emit_drag("drop", paths);
      // Finished here, so the view never opens the dropped file itself.
      gtk_drag_finish(ctx, TRUE, FALSE, time);
    }
  }

#ifdef TAGLOOM_TEST_BUILD
  // Test builds with --automation: the page can make the back end use its side of the shell, from a
  // thread of its own as the back end would. {op: "notify", title, body} or {op: "attention"}.
  static gboolean on_test_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* raw,
                                  gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto reply = std::make_shared<Reply>(raw, jsc_value_get_context(msg));
    std::string op = jsc_value_is_object(msg) ? jsc_string(msg, "op") : "";
    std::string title = jsc_value_is_object(msg) ? jsc_string(msg, "title") : "";
    std::string body = jsc_value_is_object(msg) ? jsc_string(msg, "body") : "";
    if (op != "notify" && op != "attention") {
      Reply::answer(reply, false, json("unknown test op"));
      return TRUE;
    }
    lib::AppHandle& app = self->app_;
    // The thread has its own copies of the strings and a share of the reply. It refers to app, a
    // local of run(), which does not return once the main loop has started.
    std::thread([&app, op, title, body, reply] {
      if (op == "notify") app.notify(title, body);
      else app.request_attention();
      Reply::answer(reply, true, json(nullptr));
    }).detach();
    return TRUE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tagloom");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for a view to drive and is given the existing one, so a test works on the
    // real window.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                       return static_cast<Shell*>(d)->view_;
                     }),
                     data);
  }
#endif

  state::StateRegistry& states_;
  commands::Dispatcher& dispatcher_;
  lib::AppHandle& app_;
  std::unique_ptr<Notifier> notifier_;
  // Made once per shell, given to the page inside the bridge script and compared in on_message
  // with each call.
  std::string key_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  uint64_t next_event_id_ = 1;
  // Separate pools keep slow tg: requests from holding up the page's own files or its commands.
  // The clamp below gives 4 threads for 2 cores or an unknown count of 0, and 16 for 32 cores.
  WorkerPool app_pool_{2};
  // A page of thumbnails not yet made is decoded here: one thread per core, as the harness's pool.
  WorkerPool tg_pool_{std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16)};
  WorkerPool invoke_pool_{2};
  bool closing_ = false, awaiting_flush_ = false;
  guint flush_timer_ = 0;
  // A usual drop goes like this: the first motion sets dragging_, the paths set entered_ and send
  // "enter", more motions send "over", a leave sets leave_pending_, the drop clears that and sets
  // dropping_, and its paths send "drop" and reset the rest. These flags are used on the main
  // thread alone and need no lock.
  bool dragging_ = false, dropping_ = false, leave_pending_ = false, entered_ = false;
  int pending_paths_ = 0;
  int drag_x_ = 0, drag_y_ = 0;
};

// Set once the shell is built and cleared after the loop ends. Tasks and signal callbacks read it
// on the main thread and do nothing with the shell when it is null.
Shell* the_shell = nullptr;

// ---------- the back end's view of the shell ----------

class ShellApp : public lib::AppHandle {
 public:
  // Turns the payload into text on the caller's thread, so the caller may change or free it
  // afterwards. Success means the event was handed to the queue, not that a page received it.
  Status emit(std::string_view event, const json& payload) override {
    std::string text = dump_json(payload);
    post_to_main([e = std::string(event), text = std::move(text)] {
      if (the_shell) the_shell->deliver(e, text);
    });
    return {};
  }
  // The payload must already be JSON text; it is copied and passed on without being parsed here.
  Status emit_text(std::string_view event, std::string_view payload) override {
    post_to_main([e = std::string(event), text = std::string(payload)] {
      if (the_shell) the_shell->deliver(e, text);
    });
    return {};
  }
  // The parts are views into the caller's buffers, so they are joined before the task is posted,
  // not when it runs.
  Status emit_text_parts(std::string_view event, std::span<const std::string_view> parts) override {
    post_to_main([e = std::string(event), text = lib::join_parts(parts)] {
      if (the_shell) the_shell->deliver(e, text);
    });
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    post_to_main([t = std::string(title), b = std::string(body)] {
      if (the_shell) the_shell->notify(t, b);
    });
  }
  void request_attention() override {
    post_to_main([] {
      if (the_shell) the_shell->request_attention();
    });
  }
  // Ends the loop directly, without the flush and the question that request_close goes through.
  // The code is stored first, so run() finds it when gtk_main returns.
  void exit(int code) override {
    post_to_main([code] {
      exit_code = code;
      gtk_main_quit();
    });
  }
  void restart() override {
    post_to_main([] {
      exit_code = 0;
      restart_requested = true;
      gtk_main_quit();
    });
  }
};

// Starts this program again over the ended one, with the arguments it was started with. After a
// package update /proc/self/exe is the replaced file, so the program is started by its path.
void exec_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not be changed or moved from here until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link's target when the running file has been removed or
  // replaced: "/usr/bin/app (deleted)" becomes "/usr/bin/app", where the new file is.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  // execv returns only on failure; the line after it then tries the file that is running now.
  if (!ec && !path.empty()) ::execv(path.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  std::cerr << "restart failed: " << std::strerror(errno) << '\n';
}

bool has_argument(const char* wanted) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    // The first entry is the program's own name and does not count. The match is exact, so
    // "--automation=1" is not "--automation".
    if (!first && arg == wanted) return true;
    first = false;
  }
  return false;
}

#ifdef TAGLOOM_TEST_BUILD
// The value after `wanted` on the command line: none when `wanted` is absent, an empty
// optional inside when it is the last argument.
std::optional<std::optional<std::string>> argument_value(const char* wanted) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool take = false, first = true;
  while (std::getline(in, arg, '\0')) {
    // Whatever follows is taken as the value, even when it looks like another option.
    if (take) return std::optional<std::string>(arg);
    take = !first && arg == wanted;
    first = false;
  }
  if (take) return std::optional<std::string>();
  return std::nullopt;
}

// Test builds: TAGLOOM_TEST_TICK_MS=N emits "test-tick" {n, t: epoch ms} from a back-end thread every N ms.
void start_test_ticker(lib::AppHandle& app) {
  const char* ms = std::getenv("TAGLOOM_TEST_TICK_MS");
  // An unset variable, a negative number and text that is no number all leave the ticker off, as
  // atoi gives 0 for such text.
  if (!ms || std::atoi(ms) <= 0) return;
  int every = std::atoi(ms);
  std::thread([&app, every] {
    for (int64_t n = 1;; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(every));
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      (void)app.emit("test-tick", json{{"n", n}, {"t", now}});
    }
  }).detach();
}
#endif

}  // namespace

int run() {
  ignore_sigpipe();
  // Has to come ahead of GTK and the worker pools, which may start threads.
  prefer_software_paths_without_gpu();
#ifdef TAGLOOM_TEST_BUILD
  // Test builds only: the development build's front end, switched on at run time, with its own
  // folder for the collaboration server's web client (TAGLOOM_TEST_DEV_FRONTEND=FOLDER).
  if (const char* dev = std::getenv("TAGLOOM_TEST_DEV_FRONTEND"); dev && *dev) webui::use_development_front_end(dev);
  // Test builds only: download sites on 127.0.0.1 (--sites FILE).
  if (auto file = argument_value("--sites")) {
    if (!*file) {
      std::cerr << "--sites needs a value\n";
      return 2;
    }
    if (auto r = runtime::load_site_overrides(**file); !r) {
      std::cerr << "bad --sites: " << r.error().cause << '\n';
      return 2;
    }
  }
#endif
  // Unlike gtk_init, this returns when there is no display, so the reason can be printed and 1
  // returned. Bad command-line values return 2.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "程序启动失败: cannot open the display (is DISPLAY set?)\n";
    return 1;
  }
  use_program_icon();
  // Declared before the dispatcher and the shell, which both keep a reference to it and so must be
  // destroyed first when setup fails.
  state::StateRegistry states;
  try {
    app::register_states(states);
  } catch (const state::DuplicateState& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  ShellApp app;
  commands::Dispatcher dispatcher(commands::command_table(), states, app);
  bool automation = has_argument("--automation");
  auto shell = std::make_unique<Shell>(states, dispatcher, app, make_desktop_notifier(), automation);
  // Set before setup_app, so that tasks posted during the setup find the shell once the loop runs
  // them.
  the_shell = shell.get();
  if (auto r = app::setup_app(states, app); !r) {
    std::cerr << "Failed to setup app: " << format_error(r.error()) << '\n';
    return 1;
  }
  // A signal closes the window as its close button does; one that comes while closing is under
  // way quits at once.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      // GLib calls this from the main loop and not inside the signal handler itself, so GTK
      // functions may be used here.
      if (the_shell && !the_shell->closing())
        the_shell->request_close();
      else
        gtk_main_quit();
      // Keeps the source installed, so that a second signal can still end a close that is waiting.
      return G_SOURCE_CONTINUE;
    }, nullptr);
#ifdef TAGLOOM_TEST_BUILD
  start_test_ticker(app);
#endif
  shell->load();
  gtk_widget_show_all(shell->window());
  gtk_main();

  // The exit work runs while the shell and the queue still exist. Only then is the pointer cleared
  // and the queue closed, after which tasks posted by threads still running are dropped.
  app::on_exit(states, app);
  the_shell = nullptr;
  close_main_queue();
  // Command tasks still running are not waited for.
  std::fflush(nullptr);
  // Returns only if the restart failed, and the process then ends with exit_code. _exit runs no
  // destructors or exit handlers, which is why the output buffers are flushed by hand first.
  if (restart_requested.load()) exec_self();
  ::_exit(exit_code.load());
}

}  // namespace tagloom::shell
