/*
 * Gathers image files from a mix of files and folders. Folders are walked recursively with stat,
 * which follows links, and the walker's set of visited device and inode pairs is shared by all the
 * given paths. The result is then sorted and stripped of repeats with path_less, so its order
 * doesn't depend on how the file system lists entries.
 */
#include "dataset_import/image_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "support/unicode.hpp"

namespace tagloom::dataset_import {

// "a.tar.gz" gives "gz", and "name." gives an empty text rather than none. The view points into
// the caller's name.
std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_image_file(const fs::path& path) {
  const std::string& s = path.native();
  auto slash = s.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
  auto ext = name_extension(name);
  if (!ext || !is_valid_utf8(*ext)) return false;
  std::string e = ascii_lower(*ext);
  return e == "jpg" || e == "jpeg" || e == "png" || e == "bmp" || e == "webp" || e == "tif" || e == "tiff";
}

namespace {

// "/a//b/./c/" becomes "/", "a", "b", "c"; the leading "/" keeps absolute and relative paths
// apart. The views point into s, which must outlive them.
std::vector<std::string_view> components(const std::string& s) {
  std::vector<std::string_view> out;
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view part(s.data() + i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

struct Walker {
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<fs::path>* out;

  void walk(const fs::path& dir, const struct stat& st) {
    if (!visited.insert({st.st_dev, st.st_ino}).second) return;  // reached again through a link
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Names are read in full and the folder closed before descending, so a deep tree doesn't hold
    // one open handle per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    for (auto& n : names) {
      fs::path p = dir / n;
      struct stat es;
      if (::stat(p.c_str(), &es) != 0) continue;  // dangling link or unreadable entry
      if (S_ISDIR(es.st_mode))
        walk(p, es);
      else if (S_ISREG(es.st_mode) && is_image_file(p))
        out->push_back(std::move(p));
    }
  }
};

}  // namespace

// Comparing whole components puts "a/b" before "a-b", where plain text order would do the reverse,
// since "-" sorts before "/".
bool path_less(const fs::path& a, const fs::path& b) {
  auto ca = components(a.native());
  auto cb = components(b.native());
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::vector<fs::path> collect_image_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  Walker w{{}, &out};
  for (auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      w.walk(p, st);
    else if (S_ISREG(st.st_mode) && is_image_file(p))
      out.push_back(p);
  }
  // Being stable, the sort keeps equal paths in the order found, so unique retains the first
  // spelling, for example "a/b.jpg" when "a//b.jpg" came later.
  std::stable_sort(out.begin(), out.end(), path_less);
  auto same = [](const fs::path& x, const fs::path& y) { return !path_less(x, y) && !path_less(y, x); };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

}  // namespace tagloom::dataset_import
