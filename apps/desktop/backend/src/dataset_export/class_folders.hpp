#pragma once
#include <string>
#include <vector>

namespace tagloom::dataset_export {
// One folder name per class, in class order: characters no file system accepts become "_",
// white space and trailing dots go, and names equal in lower case get "_2", "_3", ...
std::vector<std::string> class_folder_names(const std::vector<std::string>& classes);
}  // namespace tagloom::dataset_export
