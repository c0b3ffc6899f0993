#pragma once
// Checks minisign signatures of update packages: Ed25519 over the BLAKE2b-512 digest of the file
// (algorithm "ED"), by the key the program was built with. The older "Ed" form, which signs the
// whole file, is refused: the digest is taken while the package downloads.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tagloom::update {

struct MinisignKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> key{};
};

// From the base64 text of a whole minisign public-key file (as the build setting holds it).
Result<MinisignKey> parse_minisign_pubkey(std::string_view base64_file);

using Blake2b512Digest = std::array<uint8_t, 64>;

class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  Blake2b512Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Verifies the text of a .minisig file for a file with BLAKE2b-512 digest `digest`: the same key
// id, algorithm "ED", a valid signature of the digest and a valid global signature over the
// signature and its trusted comment. Fails with the reason (English, for logs and messages).
Status verify_minisign(const MinisignKey& key, std::string_view minisig, const Blake2b512Digest& digest);

}  // namespace tagloom::update
