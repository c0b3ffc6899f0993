#pragma once
// Images that show none of the classes, added to the project as already reviewed.
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tagloom::state {
struct Project;
}

namespace tagloom::evaltools {

// Imports the existing files among `paths` (copied, one new batch) and turns every image they
// correspond to that is still "todo" without annotations "reviewed"; returns how many turned.
Result<uint64_t> import_negatives(state::Project& project, const std::vector<std::string>& paths);

}  // namespace tagloom::evaltools
