/*
 * Computes SHA-256 through an OpenSSL digest context hidden behind Impl. The constructor starts
 * the hash, update feeds it any number of times, and hex finishes it.
 */
#include "support/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace tagloom {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {
// Fetched once: naming the digest on every hash takes the library's global locks each time, and
// the share hashes a token on every request.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch leaves null in the static for good, and each call then falls back to
  // EVP_sha256().
  return md ? md : EVP_sha256();
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // If this throws, impl_ is already built, so its destructor frees the context; freeing null is
  // harmless.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-256 this sets n to 32, which gives 64 digits below.
  EVP_DigestFinal_ex(impl_->ctx, d, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

// Upper case passes although hex() writes lower case, so two accepted strings may differ as text
// yet name one digest.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace tagloom
