#pragma once
// Settings that travel with a project: key/text pairs in its `settings` table.
#include <optional>
#include <string>
#include <string_view>

#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::lib {

// None when the key was never written. Takes the project's lock: do not hold it when calling.
Result<std::optional<std::string>> get_setting(state::Project& project, std::string_view key);
// Inserts or replaces; an empty value is how a key is cleared.
Status set_setting(state::Project& project, std::string_view key, std::string_view value);

}  // namespace tagloom::lib
