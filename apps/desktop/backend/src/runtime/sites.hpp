#pragma once
// The download sites: one base address per key (no trailing "/"), set when the program is built.
// Test builds may replace some of them at start from a JSON file (--sites FILE).
#include <filesystem>
#include <string>
#include <string_view>

#include "sites_build.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::runtime {

#define TAGLOOM_SITE_ENUM(key, value) key,
enum class Site { TAGLOOM_SITES(TAGLOOM_SITE_ENUM) };
#undef TAGLOOM_SITE_ENUM

// The base address of a site, e.g. site(Site::pypi) + "/simple".
const std::string& site(Site s);
// The key as written in the override file ("torchIndex").
std::string_view site_key(Site s);

// True for an http(s) base: scheme, host (with an optional port), an optional path; no query,
// fragment, user info, white space or quote.
bool is_site_base(std::string_view v);

// Replaces the named sites from a JSON object {key: base}. An unknown key, a value that is not an
// http(s) base or a file that is not such an object fails with the reason, and nothing changes.
// Called once at start, before any command runs.
Status load_site_overrides(const std::filesystem::path& file);
Status apply_site_overrides(const json& obj);

}  // namespace tagloom::runtime
