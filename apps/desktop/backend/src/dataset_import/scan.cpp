/*
 * Searches folders through the POSIX directory calls and turns path names into keys that can be
 * compared. walk_tree checks the start folder and hands over to the recursive Walk, whose
 * callbacks collect matching annotation files. The directory calls promise no order, so subfolder
 * and annotation-file lists are sorted before they are returned. Split words and the image index
 * both go through unicode_lower, and a lookup in the index has to lower-case its key the same way
 * to match. Entries that cannot be examined are passed over without an error.
 */
#include "dataset_import/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {

// utf8proc_encode_char returns the number of bytes written, at most 4, and 0 for a value that is
// no code point, which then adds nothing.
void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Splits at "/" leaving out empty parts; a leading root is kept as "/".
std::vector<std::string_view> parts_of(const std::string& s) {
  // The views point into `s`, which must outlive them. "/data//train/" gives "/", "data" and
  // "train".
  std::vector<std::string_view> out;
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.emplace_back(s.data() + i, j - i);
    i = j + 1;
  }
  return out;
}

// Raw names in the order readdir yields them; a folder that cannot be opened looks the same as an
// empty one. Each name is copied because the next readdir may overwrite the entry.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Link can only come out of an lstat result, since stat already reports what the link points to.
EntryType type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  return EntryType::Other;
}

// State of one walk. `ancestors` is a stack of the device and inode of the folders on the current
// path, not of every folder seen: a folder reached through two separate links is visited twice,
// but a loop is cut. `visit` is a reference and must outlive the walk.
struct Walk {
  int max_depth;
  bool follow;
  const std::function<void(const WalkEntry&)>& visit;
  std::vector<std::pair<dev_t, ino_t>> ancestors;

  void enter(const fs::path& dir, const struct stat& st, int depth) {
    ancestors.emplace_back(st.st_dev, st.st_ino);
    for (auto& name : list_names(dir)) {
      fs::path p = dir / name;
      struct stat es;
      // Without following, a link is reported as Link and never entered. With following, a
      // dangling link fails here and is skipped.
      int rc = follow ? ::stat(p.c_str(), &es) : ::lstat(p.c_str(), &es);
      if (rc != 0) continue;
      WalkEntry e{p, type_of(es), depth + 1};
      if (e.type == EntryType::Folder) {
        // A link back to a folder being walked would never end.
        if (std::find(ancestors.begin(), ancestors.end(), std::pair{es.st_dev, es.st_ino}) != ancestors.end())
          continue;
        visit(e);
        // With max_depth 3, a folder at depth 2 is entered and its entries get depth 3; a folder
        // at depth 3 is visited but not opened.
        if (max_depth < 0 || e.depth < max_depth) enter(p, es, e.depth);
      } else {
        visit(e);
      }
    }
    // Must match the push at the top, or a sibling folder would be compared with folders that are
    // no longer above it.
    ancestors.pop_back();
  }
};

// `want` has to be given in lower case, as only the file's own extension is lowered.
bool extension_is(const fs::path& p, std::string_view want) {
  auto name = file_name_text(p);
  if (!name) return false;
  auto ext = name_extension(*name);
  return ext && ascii_lower(*ext) == want;
}

void sort_paths(std::vector<fs::path>& v) { std::stable_sort(v.begin(), v.end(), path_less); }

}  // namespace

std::string unicode_lower(std::string_view in) {
  std::string s = sanitize_utf8(in);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // cannot happen after sanitising; keep the byte rather than loop
      out.push_back(s[i++]);
      continue;
    }
    i += static_cast<size_t>(n);
    // utf8proc_tolower returns a single code point, so it cannot give "i" followed by the
    // combining dot U+0307.
    if (cp == 0x130) {  // the one code point whose lower case is two
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, utf8proc_tolower(cp));
  }
  return out;
}

std::optional<std::string> file_name_text(const fs::path& p) {
  auto parts = parts_of(p.native());
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "/" || last == "..") return std::nullopt;
  // A final "." names the folder before it: "a/b/." gives "b", while "/." and "../." give none.
  if (last == ".") {
    if (parts.size() < 2 || parts[parts.size() - 2] == "/" || parts[parts.size() - 2] == "..") return std::nullopt;
    last = parts[parts.size() - 2];
  }
  return sanitize_utf8(last);
}

std::optional<std::string> split_word(std::string_view folder_name) {
  std::string n = unicode_lower(folder_name);
  if (n == "train" || n == "training") return "train";
  if (n == "val" || n == "valid" || n == "validation") return "val";
  if (n == "test" || n == "testing") return "test";
  return std::nullopt;
}

std::optional<std::string> split_from_path(const fs::path& p) {
  auto parts = parts_of(p.native());
  if (parts.empty()) return std::nullopt;
  // Starts at the part before the last, so the file's own name never counts, and goes upwards:
  // "train/val/a.jpg" is "val".
  for (size_t i = parts.size() - 1; i-- > 0;)
    if (auto s = split_word(parts[i])) return s;
  return std::nullopt;
}

std::vector<fs::path> list_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& name : list_names(folder)) {
    fs::path p = folder / name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  sort_paths(out);
  return out;
}

std::vector<SplitFolder> class_folders_with_split(const std::vector<fs::path>& folders) {
  std::vector<SplitFolder> out;
  for (auto& f : folders) {
    // The added "x" plays the file, so that the folder's own name is checked too: "data/train"
    // yields "train".
    auto split = split_from_path(f / "x");
    for (auto& sub : list_subfolders(f)) out.emplace_back(split, std::move(sub));
  }
  return out;
}

void walk_tree(const fs::path& start, int max_depth, bool follow_links,
               const std::function<void(const WalkEntry&)>& visit) {
  struct stat st;
  if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  Walk w{max_depth, follow_links, visit, {}};
  // Entries directly inside `start` have depth 1, so a limit of 0 visits nothing.
  if (max_depth != 0) w.enter(start, st, 0);
}

std::vector<fs::path> find_coco_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk_tree(folder, 3, false, [&](const WalkEntry& e) {
    if (e.type != EntryType::File || !extension_is(e.path, "json")) return;
    // A plain text search instead of a parse: the three words may stand anywhere, so a hit is only
    // a candidate. Unreadable or non-UTF-8 files are left out.
    auto text = read_file(e.path);
    if (!text || !is_valid_utf8(*text)) return;
    for (std::string_view key : {"\"images\"", "\"annotations\"", "\"categories\""})
      if (text->find(key) == std::string::npos) return;
    out.push_back(e.path);
  });
  sort_paths(out);
  return out;
}

std::vector<fs::path> find_xml_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk_tree(folder, -1, false, [&](const WalkEntry& e) {
    if (e.type == EntryType::File && extension_is(e.path, "xml")) out.push_back(e.path);
  });
  sort_paths(out);
  return out;
}

NameIndex index_images_by_name(const std::vector<fs::path>& images) {
  NameIndex index;
  index.reserve(images.size());
  for (auto& p : images) {
    auto name = file_name_text(p);
    if (!name) continue;
    index.insert_or_assign(unicode_lower(*name), p);
  }
  return index;
}

}  // namespace tagloom::dataset_import
