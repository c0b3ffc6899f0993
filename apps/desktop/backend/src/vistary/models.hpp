#pragma once
// The account's custom models on the platform: listed and deleted, nothing kept locally.
#include <filesystem>
#include <string>

#include "support/error.hpp"
#include "support/json_strict.hpp"

namespace tagloom::vistary {

// One list entry as the page gets it: {id, code, name, status, enabled, message, createdAt},
// each member defaulted when missing or of another type.
json custom_model_json(const json& entry);
// The entries of a list reply: a bare array, else "items", else "data"; anything else none.
json custom_models_from_reply(const json& reply);
// Only A–Z, a–z, 0–9, "-" and "_" of an id, in order.
std::string clean_model_id(std::string_view id);

Result<json> list_custom_models(const std::filesystem::path& settings_dir);
// An id that cleans to nothing is refused without a request: the bare route would name the
// whole collection.
Status delete_custom_model(const std::filesystem::path& settings_dir, const std::string& id);

}  // namespace tagloom::vistary
