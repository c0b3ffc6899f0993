#pragma once
// A folder's contents for before/after comparisons: every file below it with its bytes, and every
// link with its target, so that a write, a new file or a changed link all show.
#include <filesystem>
#include <map>
#include <string>

#include "support/fs_util.hpp"

namespace tagloom::testkit {

inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_symlink())
      out[e.path().string()] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[e.path().string()] = read_file(e.path()).value();
  }
  return out;
}

}  // namespace tagloom::testkit
