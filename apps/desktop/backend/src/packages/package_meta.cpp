/*
 * Turns a package's record into JSON text and back, and lists the package rows kept in the project
 * database. The writer and the reader are two ends of one format, so a key or value type changed
 * in one must change in the other. The reader parses, finds the keys, then checks each value, and
 * hands out a record only when all of them pass.
 */
#include "packages/package_meta.hpp"

#include <limits>

namespace tagloom::packages {

std::string write_package_meta(const PackageMeta& meta) {
  json map = json::array();
  for (const auto& [package_id, source_id] : meta.map) map.push_back(json::array({package_id, source_id}));
  json j = json::object();
  j["tagloomPackage"] = meta.tagloom_package;
  j["source"] = meta.source;
  j["assignee"] = meta.assignee;
  j["createdAt"] = meta.created_at;
  j["map"] = std::move(map);
  return dump_json(j, 2);
}

namespace {

// The unsigned case comes first because is_number_integer also accepts unsigned values:
// 9223372036854775808 is one above the signed maximum and gives none instead of wrapping. A number
// with a fraction or exponent gives none too.
std::optional<int64_t> signed_64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<PackageMeta> read_package_meta(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto field = [&j](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const json* version = field("tagloomPackage");
  const json* source = field("source");
  const json* assignee = field("assignee");
  const json* created = field("createdAt");
  const json* map = field("map");
  if (!version || !source || !assignee || !created || !map) return std::nullopt;

  PackageMeta m;
  // A negative number is not stored as unsigned, so it fails here. The range is checked before the
  // cast, which would turn 4294967296 into 0.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  m.tagloom_package = static_cast<uint32_t>(version->get<uint64_t>());
  if (!source->is_string() || !assignee->is_string()) return std::nullopt;
  m.source = source->get<std::string>();
  m.assignee = assignee->get<std::string>();
  auto when = signed_64(*created);
  if (!when) return std::nullopt;
  m.created_at = *when;
  if (!map->is_array()) return std::nullopt;
  m.map.reserve(map->size());
  for (const auto& pair : *map) {
    // One malformed pair rejects the whole record, so a caller never gets a partial map.
    if (!pair.is_array() || pair.size() != 2) return std::nullopt;
    auto a = signed_64(pair[0]);
    auto b = signed_64(pair[1]);
    if (!a || !b) return std::nullopt;
    m.map.emplace_back(*a, *b);
  }
  return m;
}

json package_info_json(const PackageInfo& p) {
  json j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["assignee"] = p.assignee;
  j["dir"] = p.dir;
  j["images"] = p.images;
  j["createdAt"] = p.created_at;
  j["mergedAt"] = p.merged_at ? json(*p.merged_at) : json(nullptr);
  return j;
}

Result<std::vector<PackageInfo>> list_packages(state::Project& project) {
  auto [lock, db] = project.lock();
  auto st = TRY(db.prepare(
      "SELECT id, name, assignee, dir, images, created_at, merged_at FROM packages ORDER BY id DESC"));
  std::vector<PackageInfo> out;
  // The fields are filled by position: the SELECT's column order must follow the member order of
  // PackageInfo.
  while (TRY(st.step()))
    out.push_back({st.col<int64_t>(0), st.col<std::string>(1), st.col<std::string>(2), st.col<std::string>(3),
                   st.col<int64_t>(4), st.col<int64_t>(5), st.col<std::optional<int64_t>>(6)});
  return out;
}

}  // namespace tagloom::packages
