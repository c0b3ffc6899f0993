/*
 * Writes bytes to a new file in a new folder and deletes both with the object; each path is stored
 * once it exists, so a later failure in create still cleans up.
 */
#include "evaltools/job_file.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>

#include "support/process.hpp"

namespace tagloom::evaltools {

Result<JobFile> JobFile::create(std::string_view prefix, std::string_view bytes) {
  JobFile f;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(AppError::io_code(ec));
  std::string dir = (tmp / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) return fail(AppError::io_errno(errno));
  f.dir_ = dir;
  std::string path = (f.dir_ / "job-XXXXXX.json").string();
  // 5 is the length of ".json", the suffix mkstemps has to keep behind the replaced X's.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return fail(AppError::io_errno(errno));
  f.path_ = path;
  Fd owned(fd);
  TRY(owned.write_all(bytes));
  return f;
}

JobFile::JobFile(JobFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
  // A moved-from path may keep its text, and the source's destructor would then delete the new
  // owner's files.
  o.dir_.clear();
  o.path_.clear();
}

JobFile::~JobFile() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
  // Comes after the file, because remove deletes a folder only when it is empty.
  if (!dir_.empty()) std::filesystem::remove(dir_, ec);
}

}  // namespace tagloom::evaltools
