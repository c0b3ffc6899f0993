#pragma once
// Removing image rows (their annotations go with them) and tidying the files only they needed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "state/project.hpp"
#include "support/error.hpp"

namespace tagloom::images {

struct DeleteIds {
  std::vector<int64_t> ids;
};
struct DeleteLast {};
struct DeleteAll {};
using DeleteScope = std::variant<DeleteIds, DeleteLast, DeleteAll>;

// The table of files a committed deletion still has to remove (path and content hash of each row).
inline constexpr const char* kRemovalJournal = "file_removals";
inline constexpr const char* kRemovalJournalSchema =
    "CREATE TABLE IF NOT EXISTS file_removals (id INTEGER PRIMARY KEY, path TEXT NOT NULL, hash TEXT NOT NULL);";

// Deletes the rows and, in the same transaction, journals their files; then removes the files and
// clears its journal entries.
Result<int64_t> delete_images_task(state::Project& project, const DeleteScope& scope);
// Removes what the journal still holds, left by a deletion that was killed before it was done.
// A journalled file whose path a row uses again stays, as do renditions of content still shown.
Status finish_journaled_removals(state::Project& project);
// Tests slow the file removal of a deletion to stop it midway (a pause after each file).
extern std::chrono::milliseconds file_removal_pause;
// Removes a file (never a folder).
Status delete_owned_file(const std::filesystem::path& path);

}  // namespace tagloom::images
