#pragma once
// Where the environment root, the managed interpreter and uv are. Every lookup reads
// settings.json anew, so a saved change applies at the next call.
#include <filesystem>
#include <optional>

#include "runtime/runtime.hpp"

namespace tagloom::runtime {

// The `envRoot` setting when not blank, else the local data folder.
std::filesystem::path resolve_env_root(const Runtime& rt);
// <envRoot>/env/bin/python, whether it exists or not.
std::filesystem::path resolve_env_python(const Runtime& rt);
// The `python` setting when not blank (unchecked), else the managed interpreter when it exists.
std::optional<std::filesystem::path> find_python(const Runtime& rt);
// The first existing regular file among: the `uv` setting, <envRoot>/bin/uv, uv on PATH,
// ~/.local/bin/uv, ~/.cargo/bin/uv.
std::optional<std::filesystem::path> find_uv(const Runtime& rt);

}  // namespace tagloom::runtime
