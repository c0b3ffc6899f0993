#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataset_export/records.hpp"

namespace tagloom::dataset_export {

// Gives every image a file name that no other image of the list shares, compared in lower case,
// and a stem that no other shares, so no label, annotation or image file of one export can land on
// another's. The first image keeps its name; a later one gets "<id>_" (then "<id>_<n>_") in front.
// A name that is not one plain path component becomes "<id>.jpg" first.
void make_export_names_unique(std::vector<ExportImage>& images);

// image_id -> position in the list.
std::unordered_map<int64_t, size_t> index_by_image_id(const std::vector<ExportImage>& images);

}  // namespace tagloom::dataset_export
