#pragma once
// Where the update check, the installer download, the built-in updater and the feedback report
// go, and what installs a package: fixed when the program is built (cmake/update.cmake). Test
// builds may replace them at start from the --sites file, by the same rules, except that plain
// http is taken for a loopback host (the tests' fakes).
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::update {

struct UpdateSettings {
  std::string update_service;    // https base, no final "/"; empty when the build has none
  std::string maker_site;        // https root of the product website, final "/"
  std::string release_download;  // https, ends "/releases/download/"
  std::string updater_origin;    // "https://" + the updater's host
  std::string updater_pubkey;    // base64 of a minisign public-key file, or empty
  std::string feedback_key;      // 64 lower-case hex digits, or empty
  std::vector<std::string> package_installer;  // absolute program, then its arguments
};

const UpdateSettings& update_settings();

// The website's download folder: maker_site + "download/".
std::string site_download_prefix();

// Whether `key` is one of this area's --sites keys.
bool is_update_site_key(std::string_view key);
// Checks one --sites value by its key's rule; the reason when it is refused.
Status check_update_site(std::string_view key, const json& value);
// Sets a value that check_update_site accepted. Called at start, before any command runs.
void set_update_site(std::string_view key, const json& value);

}  // namespace tagloom::update
