#pragma once
// Members' password hashes, exactly as every copy of the program stores and checks them.
#include <string>
#include <string_view>

namespace tagloom::team {

constexpr int kHashRounds = 20000;

// BLAKE3 of "salt:password", then kHashRounds times BLAKE3 of the salt text followed by the
// previous 32 raw bytes; 64 lower-case hex characters. The salt is used as text, not decoded.
std::string hash_password(std::string_view salt, std::string_view password);

// Compares every byte whatever differs first, so the time says nothing about the match.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tagloom::team
