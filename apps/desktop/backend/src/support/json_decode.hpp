#pragma once
// Typed reading of JSON values, with the messages the page expects for a wrong argument. Areas
// specialise ArgDecode beside their record types; the command layer reads arguments with it.
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json_strict.hpp"

namespace tagloom::support {

// "invalid type: string \"0\", expected u32" — what was found, and what was wanted.
std::string describe_found(const json& v);
std::string invalid_type(const json& v, std::string_view expected);

// Converts one JSON value to T, or gives the reason it cannot. Specialise for record types.
template <class T, class = void>
struct ArgDecode;

template <>
struct ArgDecode<bool> {
  static std::expected<bool, std::string> decode(const json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else return "integer";
}

template <class T>
struct ArgDecode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> decode(const json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " + int_name<T>());
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // A value built in code (not parsed) may hold a positive number as signed.
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>());
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected " + int_name<T>());
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, int_name<T>()));
  }
};

template <class T>
struct ArgDecode<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::expected<T, std::string> decode(const json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    return v.get<T>();
  }
};

template <>
struct ArgDecode<std::string> {
  static std::expected<std::string, std::string> decode(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

// Any JSON value, unchecked: the body validates it.
template <>
struct ArgDecode<json> {
  static std::expected<json, std::string> decode(const json& v) { return v; }
};

template <class T>
struct ArgDecode<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgDecode<T>::decode(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct ArgDecode<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& e : v) {
      auto r = ArgDecode<T>::decode(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T, size_t N>
struct ArgDecode<std::array<T, N>> {
  static std::expected<std::array<T, N>, std::string> decode(const json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of length " + std::to_string(N)));
    if (v.size() != N)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected an array of length " +
                             std::to_string(N));
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      auto r = ArgDecode<T>::decode(v[i]);
      if (!r) return std::unexpected(r.error());
      out[i] = std::move(*r);
    }
    return out;
  }
};

// Reads `v` into `out` with ArgDecode<T>.
template <class T>
std::expected<void, std::string> decode_into(T& out, const json& v) {
  auto r = ArgDecode<T>::decode(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// A record given as an object of `keys`, or as an array in their order; the first `required`
// fields must be there. `apply(record, field index, value)` reads one field.
template <class R, size_t N, class Apply>
std::expected<R, std::string> decode_record(const json& v, const std::array<const char*, N>& keys, size_t required,
                                            std::string_view type_name, Apply apply) {
  R out;
  if (v.is_array()) {
    if (v.size() < required || v.size() > N)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + std::string(type_name) +
                             " with " + std::to_string(N) + " elements");
    for (size_t i = 0; i < v.size(); ++i)
      if (auto r = apply(out, i, v[i]); !r) return std::unexpected(r.error());
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, type_name));
  for (size_t i = 0; i < N; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end()) {
      if (i < required) return std::unexpected(std::string("missing field `") + keys[i] + "`");
      continue;
    }
    if (auto r = apply(out, i, *it); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace tagloom::support
