#pragma once
// One command: its name, its argument decoder and its body.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "state/registry.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::commands {

class Ctx {
 public:
  Ctx(state::StateRegistry& states, lib::AppHandle& app) : states_(states), app_(app) {}
  template <class T>
  T& state() {
    return states_.get<T>();
  }
  template <class T>
  std::shared_ptr<T> shared_state() {
    return states_.try_get<T>();
  }
  lib::AppHandle& app() { return app_; }
  state::StateRegistry& registry() { return states_; }

 private:
  state::StateRegistry& states_;
  lib::AppHandle& app_;
};

// Answers a call exactly once: ok with the reply, or not ok with the rejection value.
using Responder = std::function<void(bool ok, json value)>;

struct Command {
  std::string name;
  bool in_place = false;  // answered on the calling thread (only set_language)
  // Decodes `args` (null for a bytes payload), runs the body and answers.
  std::function<void(Ctx&, const json* args, const Responder&)> run;
  // Decodes `args` as `run` does and gives the refusal text, or none; never runs the body, so the
  // argument decoders can be fed hostile input without touching anything (the dispatcher's fuzz target).
  std::function<std::optional<std::string>(const json* args)> decode_only;
};

class CommandTable {
 public:
  template <class A>
  void add(std::string name, std::function<A(const ArgReader&)> decode,
           std::function<Result<json>(Ctx&, A&)> body, bool in_place = false) {
    Command c;
    c.name = name;
    c.in_place = in_place;
    c.decode_only = [name, decode](const json* args) -> std::optional<std::string> {
      try {
        (void)decode(ArgReader(name, args));
      } catch (const ArgError& e) {
        return e.text;
      }
      return std::nullopt;
    };
    c.run = [name, decode = std::move(decode), body = std::move(body)](Ctx& ctx, const json* args,
                                                                        const Responder& respond) {
      std::optional<A> decoded;
      try {
        decoded.emplace(decode(ArgReader(name, args)));
      } catch (const ArgError& e) {
        respond(false, json(e.text));
        return;
      }
      Result<json> r = run_guarded(name, [&] { return body(ctx, *decoded); });
      if (r)
        respond(true, std::move(*r));
      else
        respond(false, json(localize_error(r.error())));
    };
    commands_[c.name] = std::move(c);
  }

  // A command without arguments.
  void add0(std::string name, std::function<Result<json>(Ctx&)> body) {
    add<int>(std::move(name), [](const ArgReader&) { return 0; },
             [body = std::move(body)](Ctx& ctx, int&) { return body(ctx); });
  }

  const Command* find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
  }
  size_t size() const { return commands_.size(); }
  const std::map<std::string, Command, std::less<>>& all() const { return commands_; }

 private:
  // An exception that escapes a body becomes an error text instead of ending the process.
  static Result<json> run_guarded(const std::string& name, const std::function<Result<json>()>& f);
  std::map<std::string, Command, std::less<>> commands_;
};

// The full table of every command built so far.
const CommandTable& command_table();

// An exception that escapes a command's work becomes the command's own failure text
// (`failure_template` with {e}), instead of the dispatcher's generic one.
template <class F>
Result<json> with_failure_text(const char* failure_template, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(AppError::message(i18n::tr(failure_template, {{"e", e.what()}})));
  }
}

}  // namespace tagloom::commands
