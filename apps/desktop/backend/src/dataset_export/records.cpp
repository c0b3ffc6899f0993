/*
 * Reads the export options from JSON and turns the result summary back into JSON. Options may come
 * as an object or as a positional array; both go through one `apply` step that picks the field by
 * number, so they share the same type checks. Reading stops at the first bad value and returns its
 * error text.
 */
#include "dataset_export/records.hpp"

#include "support/json_decode.hpp"

namespace tagloom::dataset_export {

using support::invalid_type;

namespace {

constexpr const char* kOptionsName = "struct ExportOptions";

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::string missing(const char* field) { return std::string("missing field `") + field + "`"; }

}  // namespace

// The match is exact and case matters: "YOLO" is refused. The string type is checked first because
// `get_ref` throws on any other type.
std::expected<Format, std::string> read_format(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "yolo") return Format::Yolo;
  if (s == "coco") return Format::Coco;
  if (s == "voc") return Format::Voc;
  if (s == "cls") return Format::Cls;
  return std::unexpected("unknown variant " + dump_json(v) + ", expected one of `yolo`, `coco`, `voc`, `cls`");
}

// Checks only the shape and the number type. Negative values, or three zeros, pass through here
// unchanged.
std::expected<SplitRatios, std::string> parse_f64_triple(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of three numbers"));
  if (v.size() != 3)
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of three numbers");
  double out[3];
  for (size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number()) return std::unexpected(invalid_type(v[i], "f64"));
    out[i] = v[i].get<double>();
  }
  return SplitRatios{out[0], out[1], out[2]};
}

std::expected<ExportOptions, std::string> read_export_options(const json& v) {
  ExportOptions o;
  // The same five fields in both forms; a field that is present must hold its own type.
  auto apply = [&o](size_t field, const json& x) -> std::expected<void, std::string> {
    switch (field) {
      case 0: {
        auto f = read_format(x);
        if (!f) return std::unexpected(f.error());
        o.format = *f;
        return {};
      }
      case 1: {
        auto s = read_string(x);
        if (!s) return std::unexpected(s.error());
        o.out_dir = std::move(*s);
        return {};
      }
      case 2: {
        auto b = read_bool(x);
        if (!b) return std::unexpected(b.error());
        o.only_reviewed = *b;
        return {};
      }
      case 3: {
        auto r = parse_f64_triple(x);
        if (!r) return std::unexpected(r.error());
        o.ratios = *r;
        return {};
      }
      // Field 4, `copyFiles`. Both callers keep the index below 5, so no other number ends up
      // here.
      default: {
        auto b = read_bool(x);
        if (!b) return std::unexpected(b.error());
        o.copy_files = *b;
        return {};
      }
    }
  };
  // The order must match the cases of `apply` and is also the order of the positional form, so
  // moving an entry changes what existing arrays mean.
  static constexpr const char* kKeys[5] = {"format", "outDir", "onlyReviewed", "ratios", "copyFiles"};

  if (v.is_array()) {
    // Format and folder are required. A shorter array leaves the trailing fields at their
    // defaults: ["coco", "/out"] gives no review filter, ratios 0.8/0.2/0 and no forced copies.
    if (v.size() < 2 || v.size() > 5)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + kOptionsName +
                             " with 2 to 5 elements");
    for (size_t i = 0; i < v.size(); ++i) {
      auto r = apply(i, v[i]);
      if (!r) return std::unexpected(r.error());
    }
    return o;
  }
  if (v.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) {
        // Only the first two keys must be there. A missing optional key keeps its default, but one
        // that is present as null goes to `apply` and is refused. Keys outside the list are not
        // looked at.
        if (i < 2) return std::unexpected(missing(kKeys[i]));
        continue;
      }
      auto r = apply(i, *it);
      if (!r) return std::unexpected(r.error());
    }
    return o;
  }
  return std::unexpected(invalid_type(v, kOptionsName));
}

// The keys are part of what the page reads and are spelled apart from the C++ names, as with
// `outDir`, so renaming a field does not rename its key.
json export_result_value(const ExportResult& r) {
  json j = json::object();
  j["outDir"] = r.out_dir;
  j["images"] = r.images;
  j["boxes"] = r.boxes;
  j["polys"] = r.polys;
  j["tags"] = r.tags;
  j["kpts"] = r.kpts;
  j["train"] = r.train;
  j["val"] = r.val;
  j["test"] = r.test;
  j["classes"] = r.classes;
  j["failures"] = r.failures;
  return j;
}

std::string export_result_json(const ExportResult& r) { return dump_json(export_result_value(r)); }

}  // namespace tagloom::dataset_export
