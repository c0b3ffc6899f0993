#pragma once
// Incremental SHA-256 with a lower-case hex result.
#include <memory>
#include <string>
#include <string_view>

namespace tagloom {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Ends the hash; the object is not used afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
// 64 hex digits, either case.
bool is_sha256_hex(std::string_view s);

}  // namespace tagloom
