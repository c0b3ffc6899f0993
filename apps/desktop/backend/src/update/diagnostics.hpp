#pragma once
// The diagnostic text a feedback report may carry: version and platform, the Python environment
// and the card, the open project's task and its two newest training runs, with the home folder
// and every password in an address masked.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_strict.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::update {

inline constexpr size_t kLogsCharCap = 200000;

// The last `n` lines of `text` joined by "\n": "\n" ends a line, one "\r" before it goes too; a
// last line without "\n" stays whole.
std::string tail_lines(std::string_view text, size_t n);

// Every occurrence of each home folder (trailing "/" and "\" dropped, at least 4 bytes; then the
// same with "\" written "/") becomes "~", then the user-info of every "scheme://user:pass@host".
std::string mask_diagnostics(std::string text, const std::optional<std::string>& userprofile,
                             const std::optional<std::string>& home);

// A text of more than 200,000 characters becomes the notice and its last 200,000 characters.
std::string cap_diagnostics(std::string text);

// The text from an environment status (as env_status replies) and the open project, if any;
// masked with USERPROFILE and HOME and capped.
std::string build_feedback_logs(const json& env_status, state::Project* project);

}  // namespace tagloom::update
