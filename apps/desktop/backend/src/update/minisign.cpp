#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "support/base64.hpp"

namespace tagloom::update {

namespace {

Status refuse(const char* why) { return fail(AppError::message(why)); }

// Line `index` (from 0) of the text, without its "\r".
std::string_view line_at(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

struct Blake2b512::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md) EVP_DigestInit_ex(ctx_->md, EVP_blake2b512(), nullptr);
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes) {
  if (ctx_->md) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest d{};
  unsigned int len = 0;
  // A failed digest stays zero, which no signature matches.
  if (ctx_->md) EVP_DigestFinal_ex(ctx_->md, d.data(), &len);
  return d;
}

Result<MinisignKey> parse_minisign_pubkey(std::string_view base64_file) {
  if (base64_file.empty()) return fail(AppError::message("this build has no update signing key"));
  auto file = base64_decode(base64_file);
  if (!file || !file->starts_with("untrusted comment:")) return fail(AppError::message("the update signing key is not a minisign public key"));
  auto raw = base64_decode(line_at(*file, 1));
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return fail(AppError::message("the update signing key is not a minisign public key"));
  MinisignKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Status verify_minisign(const MinisignKey& key, std::string_view minisig, const Blake2b512Digest& digest) {
  if (!line_at(minisig, 0).starts_with("untrusted comment:")) return refuse("the signature file is not a minisign signature");
  auto sig = base64_decode(line_at(minisig, 1));
  if (!sig || sig->size() != 74) return refuse("the signature file is not a minisign signature");
  std::string_view trusted_line = line_at(minisig, 2);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!trusted_line.starts_with(kTrusted)) return refuse("the signature file has no trusted comment");
  auto global = base64_decode(line_at(minisig, 3));
  if (!global || global->size() != 64) return refuse("the signature file has no global signature");
  if (sig->substr(0, 2) != "ED") return refuse("the package is not signed with a prehashed (ED) signature");
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return refuse("the package is signed by another key");
  const auto* sig_bytes = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  std::string_view digest_text(reinterpret_cast<const char*>(digest.data()), digest.size());
  if (!ed25519_verify(key.key, sig_bytes, digest_text)) return refuse("the package's signature does not match it");
  std::string signed_comment = sig->substr(10, 64);
  signed_comment += trusted_line.substr(kTrusted.size());
  if (!ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global->data()), signed_comment))
    return refuse("the signature's trusted comment was changed");
  return {};
}

}  // namespace tagloom::update
