#pragma once
// What a killed deletion or write left in a project folder, finished or removed when it opens.
#include <chrono>
#include <filesystem>

#include "state/project.hpp"

namespace tagloom::images {

// The file whose flock tells processes apart that have the project open (under .cache).
inline constexpr const char* kOpenMarkFile = ".cache/open.lock";
// A temporary older than this is stale even while another process has the project open: each
// one lives for the writing of one file.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Takes this handle's shared lock on the open mark; true when no other process had the project
// open at that moment (nor another handle of this process). False too when the mark cannot be
// made, as on a read-only medium.
bool hold_project_open(state::Project& project);

// Removes the temporaries of thumbnail, rendition and atomic file writes in the project: all of
// them when `alone`, else only those older than kStaleTemporaryAge, as another process may still
// be writing a newer one. Returns how many went.
size_t remove_stale_temporaries(const std::filesystem::path& folder, bool alone);

// Removes the job files of live validation (.cache/live.json) and of false-positive tests
// (.cache/fptest/*/config.json) that a killed session left: they may hold a camera's address with
// its password. All of them when `alone`, else only those older than kStaleTemporaryAge, as another
// process may be starting a job with a newer one. Returns how many went.
size_t remove_stale_job_files(const std::filesystem::path& folder, bool alone);

// The opening's recovery of killed deletions and writes: the files a deletion journalled but did
// not remove yet (finish_journaled_removals), then the stale temporaries and job files. Failures
// are left for the next opening.
void recover_deletions_and_temporaries(state::Project& project, bool alone);

}  // namespace tagloom::images
