#pragma once
// A strict JSON reader: one value, optional surrounding whitespace, no duplicate keys.
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/error.hpp"

namespace tagloom {
// Replies and files keep their members in the order the code writes them.
using json = nlohmann::ordered_json;
// Documents whose members are sorted by their bytes (share events, member replies).
using sorted_json = nlohmann::json;

// Deeper values would be copied, compared and written by recursion; they are refused instead.
inline constexpr size_t kMaxJsonDepth = 256;

// Refuses trailing text, a byte-order mark, duplicate object keys and nesting deeper than
// kMaxJsonDepth; errors carry "<message> at line L column C" when the position is known.
Result<json> parse_json_strict(std::string_view text);
Result<sorted_json> parse_sorted_json_strict(std::string_view text);

// Whether no array or object in `j` lies more than `max_depth` levels deep (the outermost is 1).
// Walks without recursion, so any value can be checked.
bool json_depth_within(const json& j, size_t max_depth = kMaxJsonDepth);
std::string json_too_deep_text();

// Serialises with invalid UTF-8 replaced instead of throwing.
std::string dump_json(const json& j, int indent = -1);
std::string dump_json(const sorted_json& j, int indent = -1);

// Line and column (1-based) of a byte offset in text.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset);
}  // namespace tagloom
