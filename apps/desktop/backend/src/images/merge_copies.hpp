#pragma once
// Where a package merge keeps its private copy of the package's database: inside the project, so
// that a merge killed before it could clean up leaves nothing the project cannot find again.
#include <filesystem>

#include "support/error.hpp"

namespace tagloom::images {

inline constexpr const char* kMergeCopiesDir = ".cache/merge";

// One merge's folder under kMergeCopiesDir, locked for as long as the object lives and removed
// with it. The kernel drops the lock when the process dies, whatever happens to the folder.
class MergeCopyDir {
 public:
  static Result<MergeCopyDir> make(const std::filesystem::path& project_folder);
  MergeCopyDir(MergeCopyDir&& o) noexcept;
  MergeCopyDir& operator=(MergeCopyDir&&) = delete;
  MergeCopyDir(const MergeCopyDir&) = delete;
  ~MergeCopyDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  MergeCopyDir() = default;
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// On opening a project: removes the copies of merges that ended without removing them. A copy
// whose merge still runs, in this process or another window, is locked and stays.
void remove_stale_merge_copies(const std::filesystem::path& project_folder);

}  // namespace tagloom::images
