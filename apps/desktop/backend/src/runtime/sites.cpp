/*
 * Keeps the table of download base addresses, filled at build time, and replaces entries from an
 * override file. Loading parses the file strictly and passes the object on; each entry is then
 * checked before the first one is written. Readers get references into the table without a lock,
 * so overrides belong before other threads start. Keys of the update module share the same file
 * but are checked and stored by that module.
 */
#include "runtime/sites.hpp"

#include <array>
#include <optional>

#include "support/fs_util.hpp"
#include "support/json_strict.hpp"
#include "update/settings.hpp"

namespace tagloom::runtime {

namespace {
struct Entry {
  std::string_view key;
  std::string base;
};

#define TAGLOOM_SITE_ENTRY(key, value) Entry{#key, value},
// TAGLOOM_SITES also generates the Site enum, so a Site value is the index of its entry here. The
// casts in site and site_key depend on that shared order.
std::array table{TAGLOOM_SITES(TAGLOOM_SITE_ENTRY)};
#undef TAGLOOM_SITE_ENTRY

std::optional<size_t> index_of(std::string_view key) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].key == key) return i;
  return std::nullopt;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

// Callers append paths that start with "/", so "host/x//" must be stored as "host/x" to avoid
// double slashes.
std::string strip_slashes(std::string v) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}
}  // namespace

const std::string& site(Site s) { return table[static_cast<size_t>(s)].base; }
std::string_view site_key(Site s) { return table[static_cast<size_t>(s)].key; }

bool is_site_base(std::string_view v) {
  std::string_view rest;
  if (v.starts_with("https://")) rest = v.substr(8);
  else if (v.starts_with("http://")) rest = v.substr(7);
  else return false;
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // A leading colon would be a port without a host. User info is refused by host_char, which has
  // no "@".
  if (host.empty() || host.front() == ':') return false;
  for (char c : host)
    if (!host_char(c)) return false;
  if (slash == std::string_view::npos) return true;
  for (char c : rest.substr(slash)) {
    // As a signed char, bytes above 0x7f would be negative and fall under the 0x20 test; unsigned,
    // they pass.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '?' || c == '#' || c == '@' || c == '"' || c == '\\') return false;
  }
  return true;
}

Status apply_site_overrides(const json& obj) {
  if (!obj.is_object()) return fail(AppError::message("the sites file must hold a JSON object"));
  // Changes wait in these lists until the whole object has passed, so a bad third key leaves the
  // first two unapplied.
  std::vector<std::pair<size_t, std::string>> changes;
  std::vector<std::pair<std::string, json>> update_changes;
  for (auto& [key, value] : obj.items()) {
    if (update::is_update_site_key(key)) {
      TRY(update::check_update_site(key, value));
      update_changes.emplace_back(key, value);
      continue;
    }
    auto i = index_of(key);
    if (!i) return fail(AppError::message("unknown site key \"" + key + "\""));
    if (!value.is_string() || !is_site_base(value.get_ref<const std::string&>()))
      return fail(AppError::message("site \"" + key + "\" is not an http(s) base address"));
    changes.emplace_back(*i, strip_slashes(value.get<std::string>()));
  }
  for (auto& [i, base] : changes) table[i].base = std::move(base);
  for (auto& [key, value] : update_changes) update::set_update_site(key, value);
  return {};
}

Status load_site_overrides(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(AppError::message("cannot read " + file.string() + ": " + text.error().cause));
  auto obj = parse_json_strict(*text);
  if (!obj) return fail(AppError::message("bad JSON in " + file.string() + ": " + obj.error().cause));
  return apply_site_overrides(*obj);
}

}  // namespace tagloom::runtime
