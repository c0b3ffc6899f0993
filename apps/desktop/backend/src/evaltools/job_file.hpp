#pragma once
// The input file of a worker job: written into a fresh private folder (0700) as a file only its
// owner can read (0600), both made exclusively with unpredictable names, both removed with the
// object whatever the job did.
#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace tagloom::evaltools {

class JobFile {
 public:
  // The folder is `<temp>/<prefix>-XXXXXX`, the file `job-XXXXXX.json` inside it.
  static Result<JobFile> create(std::string_view prefix, std::string_view bytes);
  JobFile() = default;
  JobFile(JobFile&& o) noexcept;
  JobFile& operator=(JobFile&&) = delete;
  ~JobFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

}  // namespace tagloom::evaltools
