/*
 * Turns XML annotation files into one dataset of pixel boxes. The image index and the split lists
 * are built once for the whole folder, then each file is parsed, matched to an image by name, and
 * its boxes are stored under that image. A file that cannot be read or is not UTF-8 ends the whole
 * read with an error, whereas malformed XML, a different root element or a missing image only
 * skips that file. Elements are looked up by local name at any depth, so namespace prefixes and
 * extra nesting do not matter.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "dataset_import/readers.hpp"
#include "dataset_import/scan.hpp"
#include "support/fs_util.hpp"
#include "support/unicode.hpp"

namespace tagloom::dataset_import {

namespace {

// "v:object" gives "object". The view points into the document's memory and is valid only while
// the document lives.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Visits the elements below `n` in document order until `f` returns true. A loop, not recursion:
// a file of a hundred thousand nested elements must not exhaust the stack.
template <class F>
void walk_elements(const pugi::xml_node& n, F&& f) {
  pugi::xml_node c = n.first_child();
  while (c) {
    if (c.type() == pugi::node_element) {
      if (f(c)) return;
      if (auto d = c.first_child()) {
        c = d;
        continue;
      }
    }
    while (c != n && !c.next_sibling()) c = c.parent();
    // Climbing back to `n` means everything below it has been seen; going on from there would
    // stray into the siblings of `n`.
    if (c == n) return;
    c = c.next_sibling();
  }
}

// The first element of that local name below `n`, in document order.
pugi::xml_node first_below(const pugi::xml_node& n, std::string_view name) {
  // Stays a null node when nothing matches. Callers test it as false or pass it on to text_of,
  // which answers none.
  pugi::xml_node found;
  walk_elements(n, [&](const pugi::xml_node& c) {
    if (local_name(c) != name) return false;
    found = c;
    return true;
  });
  return found;
}

// The callback never stops the walk, so a match nested inside another match is listed as well.
void all_below(const pugi::xml_node& n, std::string_view name, std::vector<pugi::xml_node>& out) {
  walk_elements(n, [&](const pugi::xml_node& c) {
    if (local_name(c) == name) out.push_back(c);
    return false;
  });
}

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// The text right after the start tag (adjacent text and CDATA pieces together), trimmed; none when
// the element is empty or starts with another node.
std::optional<std::string> text_of(const pugi::xml_node& el) {
  if (!el) return std::nullopt;
  auto c = el.first_child();
  if (!c || !is_text(c)) return std::nullopt;
  std::string s;
  for (; c && is_text(c); c = c.next_sibling()) s += c.value();
  return std::string(trim_unicode(s));
}

// None when the element is absent or its text is no number. "inf" and "nan" do pass, since
// parse_decimal accepts them.
std::optional<double> number_below(const pugi::xml_node& box, std::string_view name) {
  auto t = text_of(first_below(box, name));
  if (!t) return std::nullopt;
  return parse_decimal(*t);
}

// Cuts at the last dot only, so "a.b.xml" gives "a.b"; a name whose only dot comes first, such as
// ".xml", stays whole.
std::string lower_stem(const fs::path& file) {
  std::string name = file_name_text(file).value_or("");
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return unicode_lower(name);
}

// Maps each trimmed, lower-cased line of the train.txt, val.txt and test.txt files at any depth to
// its split. The lists are read in that order and later entries replace earlier ones, so a name in
// both train.txt and test.txt ends up in "test".
std::unordered_map<std::string, std::string> read_split_lists(const fs::path& folder) {
  static constexpr std::array<const char*, 3> kWords = {"train", "val", "test"};
  std::array<std::vector<fs::path>, 3> lists;
  walk_tree(folder, -1, false, [&](const WalkEntry& e) {
    auto name = file_name_text(e.path);
    if (!name) return;
    std::string lower = ascii_lower(*name);
    for (size_t i = 0; i < kWords.size(); ++i)
      if (lower == std::string(kWords[i]) + ".txt") lists[i].push_back(e.path);
  });
  std::unordered_map<std::string, std::string> map;
  for (size_t i = 0; i < kWords.size(); ++i) {
    std::stable_sort(lists[i].begin(), lists[i].end(), path_less);
    for (auto& p : lists[i]) {
      auto text = read_file(p);
      if (!text || !is_valid_utf8(*text)) continue;
      for (auto line : split_lines(*text)) map.insert_or_assign(unicode_lower(trim_unicode(line)), kWords[i]);
    }
  }
  return map;
}

}  // namespace

Result<std::optional<ImportedDataset>> read_voc_dataset(const fs::path& folder, const std::vector<fs::path>& files) {
  // Keyed by file name alone, so an annotation finds its image in any folder; images sharing a
  // name share one entry.
  NameIndex index = index_images_by_name(collect_image_files({folder}));
  auto splits = read_split_lists(folder);
  ImportedDataset out;
  out.format = "VOC";
  // Normalised image path to position in out.images. A position stays valid when the vector grows,
  // where a pointer would not.
  std::unordered_map<std::string, size_t> by_path;

  for (auto& file : files) {
    auto text = read_file(file);
    if (!text) return fail(text.error());
    if (!is_valid_utf8(*text)) return fail(AppError::io("stream did not contain valid UTF-8"));
    pugi::xml_document doc;
    // parse_doctype is what makes a declaration show up as a node; without it the parser would
    // drop it and the check below would never fire. Comments and processing instructions are kept
    // as nodes so that text_of stops at them.
    const unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                          pugi::parse_doctype;
    if (!doc.load_buffer(text->data(), text->size(), opts, pugi::encoding_utf8)) continue;
    // A document type declaration is refused: entity tricks have no place in an annotation file.
    bool has_doctype = false;
    for (auto c = doc.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_doctype) has_doctype = true;
    if (has_doctype) continue;
    auto root = doc.document_element();
    if (!root || local_name(root) != "annotation") continue;

    std::string stem = lower_stem(file);
    // Index keys hold no folder, so a value such as "images/a.jpg" finds nothing and the
    // annotation file's own stem is tried instead, as it is when the element is missing.
    std::string filename = unicode_lower(text_of(first_below(root, "filename")).value_or(""));
    auto it = index.find(filename);
    if (it == index.end()) {
      // The order decides when several images share the stem: for "cat.xml", cat.jpg is taken
      // before cat.png.
      for (const char* ext : {"jpg", "jpeg", "png", "bmp", "webp", "tif", "tiff"}) {
        it = index.find(stem + "." + ext);
        if (it != index.end()) break;
      }
    }
    if (it == index.end()) continue;
    const fs::path& image = it->second;

    std::vector<ImportedBox> boxes;
    std::vector<pugi::xml_node> objects;
    all_below(root, "object", objects);
    for (auto& obj : objects) {
      // The first name in document order counts. An object lacking a name, a bndbox or one of the
      // four numbers is left out, and the file's other objects are still read.
      auto cls = text_of(first_below(obj, "name"));
      if (!cls) continue;
      auto bnd = first_below(obj, "bndbox");
      if (!bnd) continue;
      auto x0 = number_below(bnd, "xmin"), y0 = number_below(bnd, "ymin");
      auto x1 = number_below(bnd, "xmax"), y1 = number_below(bnd, "ymax");
      if (!x0 || !y0 || !x1 || !y1) continue;
      // Corners become top-left and size by plain subtraction: xmin 10 and xmax 50 give a width of
      // 40. Swapped corners give a negative size, which is stored unchanged.
      boxes.push_back({*cls, true, *x0, *y0, *x1 - *x0, *y1 - *y0});
    }

    // Two annotation files of one image add their boxes to one entry.
    auto [pos, inserted] = by_path.try_emplace(image.lexically_normal().native(), out.images.size());
    if (inserted) {
      ImportedImage img;
      img.path = image;
      auto s = splits.find(stem);
      // A split list entry for the annotation file's stem wins over the image's folders. Only the
      // first annotation file of an image sets the split; later ones just add boxes.
      img.split = !splits.empty() && s != splits.end() ? std::optional(s->second) : split_from_path(image);
      img.boxes = std::move(boxes);
      out.images.push_back(std::move(img));
    } else {
      auto& dst = out.images[pos->second].boxes;
      dst.insert(dst.end(), std::make_move_iterator(boxes.begin()), std::make_move_iterator(boxes.end()));
    }
  }
  // An image whose annotation holds no usable box still counts, so none means that no file led to
  // an image.
  if (out.images.empty()) return std::optional<ImportedDataset>{};
  return std::optional<ImportedDataset>(std::move(out));
}

}  // namespace tagloom::dataset_import
