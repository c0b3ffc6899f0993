/*
 * Lists and deletes the account's custom models through the platform's request layer. Listing
 * finds the array in the reply and rebuilds its entries with a fixed set of members, so readers of
 * the result need no checks for missing ones. Deletion reduces the id to characters that cannot
 * alter the route before joining it to the address. Both read the credentials first and send
 * nothing without them.
 */
#include "vistary/models.hpp"

#include "i18n/translate.hpp"
#include "vistary/platform.hpp"

namespace tagloom::vistary {

namespace {
using namespace std::chrono_literals;

std::string text_member(const json& e, const char* k) {
  auto it = e.find(k);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

json custom_model_json(const json& entry) {
  // Choosing between a reference and a new object makes a temporary copy, which this reference
  // keeps alive until the function ends. An entry that is not an object becomes a row of defaults
  // instead of being dropped.
  const json& e = entry.is_object() ? entry : json::object();
  json out = json::object();
  out["id"] = e.contains("id") ? e["id"] : json(nullptr);
  out["code"] = text_member(e, "code");
  out["name"] = text_member(e, "name");
  out["status"] = text_member(e, "status");
  out["enabled"] = e.contains("enabled") && e["enabled"].is_boolean() ? e["enabled"].get<bool>() : false;
  out["message"] = text_member(e, "message");
  json created = nullptr;
  if (e.contains("createdAt")) {
    const json& c = e["createdAt"];
    // is_number_integer is also true for unsigned values, hence the second test. Unsigned values
    // above INT64_MAX, fractions and texts leave createdAt null.
    if (c.is_number_integer() && !c.is_number_unsigned())
      created = c.get<int64_t>();
    else if (c.is_number_unsigned() && c.get<uint64_t>() <= uint64_t(INT64_MAX))
      created = static_cast<int64_t>(c.get<uint64_t>());
  }
  out["createdAt"] = created;
  return out;
}

json custom_models_from_reply(const json& reply) {
  const json* list = nullptr;
  if (reply.is_array())
    list = &reply;
  else if (reply.is_object()) {
    // An "items" that is not an array does not end the search; "data" is still tried.
    for (const char* k : {"items", "data"}) {
      auto it = reply.find(k);
      if (it != reply.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  json out = json::array();
  if (list)
    for (auto& e : *list) out.push_back(custom_model_json(e));
  return out;
}

std::string clean_model_id(std::string_view id) {
  std::string out;
  // "a/b?c" becomes "abc", so the id cannot add a path segment or a query.
  for (char c : id)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  return out;
}

Result<json> list_custom_models(const std::filesystem::path& settings_dir) {
  auto creds = TRY(require_api_key(settings_dir));
  auto reply = TRY(get_platform_json(creds.base + "/v1/custom-models", creds.key));
  return custom_models_from_reply(reply);
}

Status delete_custom_model(const std::filesystem::path& settings_dir, const std::string& id) {
  auto creds = TRY(require_api_key(settings_dir));
  std::string clean = clean_model_id(id);
  if (clean.empty()) return fail(AppError::message(i18n::translate("模型编号不对")));
  HttpRequest req;
  req.method = "DELETE";
  req.url = creds.base + "/v1/custom-models/" + clean;
  req.headers = {bearer_header(creds.key)};
  // The reply's content is discarded; only a failure is passed on.
  TRY(platform_reply_json(send_platform(std::move(req), 30s)));
  return {};
}

}  // namespace tagloom::vistary
