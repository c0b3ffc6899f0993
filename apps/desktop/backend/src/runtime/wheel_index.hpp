#pragma once
// PyTorch wheel index pages: which torch versions a page offers for a variant, and the file names
// and addresses of the wheels.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tagloom::runtime {

// The platform part of every wheel name we install (CPython 3.11, 64-bit Linux).
inline constexpr const char* kWheelPlatform = "manylinux_2_28_x86_64";

// The torch versions of cp311 wheels for the variant named on the page, ascending, equal
// neighbours dropped. Link targets ("%2B") and link texts ("+") both count.
std::vector<std::string> pick_torch_wheel(std::string_view page, std::string_view variant);
// Dot-separated numbers; a piece that is not a 32-bit number counts as 0.
std::vector<uint32_t> version_key(std::string_view version);
// 2.7.1 → 0.22.1, 2.8 → 0.23.0.
std::string torchvision_version_for(std::string_view torch_version);

// "<package>-<version>+<variant>-cp311-cp311-<platform>.whl"
std::string wheel_file_name(std::string_view package, std::string_view version, std::string_view variant);
// The same with "+" written "%2B", as it goes into an address.
std::string wheel_address_name(std::string_view package, std::string_view version, std::string_view variant);

// Official index: <torchIndex>/whl/<variant>; mirror: <torchMirror>/pytorch-wheels/<variant>.
std::string official_variant_base(std::string_view variant);
std::string mirror_variant_base(std::string_view variant);

// 1–32 ASCII letters, digits, ".", "_" or "-", the first a letter or digit: a variant that may go
// into an address, a file name and a uv argument.
bool is_safe_variant(std::string_view variant);

}  // namespace tagloom::runtime
