#pragma once
// What exists at start, in which order it is made, and what stops at exit.
#include <filesystem>

#include "lib/app_handle.hpp"
#include "state/registry.hpp"
#include "support/error.hpp"

namespace tagloom::app {

// Registers the seven state objects, empty, in their fixed order. A type registered twice throws.
void register_states(state::StateRegistry& states);
// Resolves the per-user folders and the worker folder, and registers Runtime (once).
Status setup_app(state::StateRegistry& states, lib::AppHandle& app);
// The worker folder: the resource folder's "worker" when it holds "tloom_worker" (the installed
// /usr/lib/tloom/worker beside the program), else the repository's (a program in a build tree).
std::filesystem::path resolve_worker_dir(const Result<std::filesystem::path>& resource_dir);
// The exit sequence: collaboration server, predictor, live validation, training, stream captures,
// false-positive test.
void on_exit(state::StateRegistry& states, lib::AppHandle& app);

}  // namespace tagloom::app
