/*
 * Works on the address as plain text, without validating or decoding it.
 */
#include "support/stream_url.hpp"

namespace tagloom {

std::string_view stream_url_user_info(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // `at` counts from the start of `rest` too, as the authority is its prefix, so mask_stream_url
  // can cut `rest` there and keep the "@".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  // A view into `url`: it must not outlive the caller's text.
  return authority.substr(0, at);
}

std::string mask_stream_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme_end + 3));
  out += "***";
  out += rest.substr(at);
  return out;
}

}  // namespace tagloom
