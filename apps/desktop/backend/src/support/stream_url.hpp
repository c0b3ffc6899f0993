#pragma once
// Stream addresses as they may be shown: never with the user name or password they carry.
#include <string>
#include <string_view>

namespace tagloom {

// The address with the user-info of its authority hidden: after the first "://", up to the first
// "/", "?" or "#", everything before the last "@" becomes "***" ("rtsp://admin:p@ss@cam/live"
// gives "rtsp://***@cam/live"). An address without "://" or without "@" there comes back as given.
std::string mask_stream_url(std::string_view url);

// The user-info of the address's authority ("admin:p@ss" above), empty when it has none.
std::string_view stream_url_user_info(std::string_view url);

}  // namespace tagloom
