#pragma once
// Device login to the platform (a device code approved in the browser hands over a key), logout
// and the account of the stored key. Blocking; each call answers from the platform's reply alone.
#include <filesystem>
#include <string>

#include "runtime/runtime.hpp"
#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::vistary {

// COMPUTERNAME when set (even empty), else HOSTNAME, else the host's name, else "Tagloom". A
// value that is not valid UTF-8 counts as unset.
std::string device_name();

// {deviceCode, userCode, verifyUrl, expiresIn, interval}; opens verifyUrl in the browser. No key
// is sent, even when one is stored.
Result<json> device_login_start(const std::filesystem::path& settings_dir);
// One poll: {status: "pending" | "slow_down" | "denied" | "expired"}, or on approval the key
// stored as `aiKey` and {account, keyName, status: "ok"}.
Result<json> device_login_poll(runtime::Runtime& rt, const std::string& device_code);
// Revokes the key on the platform when one is stored (the outcome ignored), then clears it.
Status revoke_device_token(runtime::Runtime& rt);
// The platform's account document, or null where the platform has no account route.
Result<json> fetch_account(const std::filesystem::path& settings_dir);

}  // namespace tagloom::vistary
