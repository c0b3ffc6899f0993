#pragma once
// A folder of one operation's own files under the project's .cache, such as the pictures of an
// alarm pull before their import: it lives as long as the operation, its lock file held all that
// while, and is removed with all it holds when the operation ends. One that a killed process left
// is removed by the next opening of the project.
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace tagloom::images {

// Downloads waiting for their import.
inline constexpr const char* kDownloadScratchDir = ".cache/downloads";

class ScratchFolder {
 public:
  // Makes `root`/`name` (with `root` when missing). Fails with EEXIST when that name is taken.
  static Result<ScratchFolder> make(const std::filesystem::path& root, const std::string& name);
  ScratchFolder(ScratchFolder&& o) noexcept;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder();

  const std::filesystem::path& dir() const { return dir_; }
  std::string name() const { return dir_.filename().string(); }

 private:
  ScratchFolder() = default;
  std::filesystem::path dir_;
  int lock_fd_ = -1;
};

// Removes every folder of `root` whose lock nobody holds: its operation ended without removing it.
// Folders of operations still running, in this process or another, stay.
void remove_stale_scratch(const std::filesystem::path& root);

}  // namespace tagloom::images
