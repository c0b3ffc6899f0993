/*
 * Moves the host's collaboration options between ShareOptions, JSON text and the project's "share"
 * setting, and keeps the relay secret encrypted in that text. Loading reads the setting, parses it
 * strictly and then opens the secret; saving protects the secret first and then writes the text.
 * Protection is AES-256-GCM under a random key in a file outside the project, created the first
 * time a non-empty secret is saved. The folder of that file is the one piece of shared state,
 * guarded by a mutex, so it has to be set before the first load or save that should use it.
 */
#include "share/options.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "i18n/translate.hpp"
#include "lib/app_handle.hpp"
#include "lib/project_settings.hpp"
#include "runtime/sites.hpp"
#include "support/base64.hpp"

namespace tagloom::share {

std::string default_vistary_relay_url() { return runtime::site(runtime::Site::vistaryRelay) + "/"; }

ShareOptions default_share_options() { return ShareOptions{}; }

// The match is on the exact text, so a host who types the default name gets it translated too.
std::string shown_host_name(const std::string& stored) {
  return stored == kDefaultHostName ? i18n::translate(kDefaultHostName) : stored;
}

json share_options_json(const ShareOptions& o) {
  // A new field needs a line here and one in share_options_from_json; with only one of them it is
  // either not stored or skipped on reading.
  json j = json::object();
  j["mode"] = o.mode;
  j["port"] = o.port;
  j["relayUrl"] = o.relayUrl;
  j["relaySecret"] = o.relaySecret;
  j["vistaryRelayUrl"] = o.vistaryRelayUrl;
  j["hostName"] = o.hostName;
  j["allowAi"] = o.allowAi;
  j["watermark"] = o.watermark;
  j["membersEditLabels"] = o.membersEditLabels;
  j["shareId"] = o.shareId;
  return j;
}

std::string share_options_text(const ShareOptions& stored) { return dump_json(share_options_json(stored)); }

namespace {

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Only integers written as such: a fraction or an exponent makes the parser give a float.
bool read_port(const json& v, uint16_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Checked before the cast, which would wrap: 70000 would turn into port 4464.
    if (u > 65535) return false;
    out = static_cast<uint16_t>(u);
    return true;
  }
  // is_number_integer is also true for unsigned values, so this branch has to come second; it sees
  // negative numbers and values built from signed integers.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || i > 65535) return false;
    out = static_cast<uint16_t>(i);
    return true;
  }
  return false;
}

}  // namespace

// All or nothing: one known key of the wrong type discards the fields already read as well.
std::optional<ShareOptions> share_options_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ShareOptions o = default_share_options();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    // Stays true when no branch matches, which is how an unknown key is passed over.
    bool ok = true;
    if (key == "mode") ok = read_text(v, o.mode);
    else if (key == "port") ok = read_port(v, o.port);
    else if (key == "relayUrl") ok = read_text(v, o.relayUrl);
    else if (key == "relaySecret") ok = read_text(v, o.relaySecret);
    else if (key == "vistaryRelayUrl") ok = read_text(v, o.vistaryRelayUrl);
    else if (key == "hostName") ok = read_text(v, o.hostName);
    else if (key == "allowAi") ok = read_bool(v, o.allowAi);
    else if (key == "watermark") ok = read_bool(v, o.watermark);
    else if (key == "membersEditLabels") ok = read_bool(v, o.membersEditLabels);
    else if (key == "shareId") ok = read_text(v, o.shareId);
    if (!ok) return std::nullopt;
  }
  return o;
}

std::optional<ShareOptions> parse_share_options(std::string_view text) {
  // The strict parser refuses repeated keys and trailing text; whitespace around is allowed.
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return share_options_from_json(*parsed);
}

ShareOptions load_share_options(state::Project& project) {
  auto stored = lib::get_setting(project, "share");
  // Two levels are tested: the lookup giving nothing, and a lookup that worked but holds no value.
  if (!stored || !*stored) return default_share_options();
  auto options = parse_share_options(**stored);
  if (!options) return default_share_options();
  // A secret that cannot be opened becomes "" while the other options survive. One stored without
  // the prefix comes through unchanged and is protected at the next save.
  options->relaySecret = unprotect_relay_secret(options->relaySecret);
  return *options;
}

// Works on a copy, so the caller's options keep the plain secret. When protection fails, TRY
// returns before set_setting and the earlier stored value stays in place.
Status save_share_options(state::Project& project, const ShareOptions& options) {
  ShareOptions stored = options;
  stored.relaySecret = TRY(protect_relay_secret(options.relaySecret));
  return lib::set_setting(project, "share", share_options_text(stored));
}

// ---- The relay secret at rest ----

namespace {

std::mutex key_dir_mu;
std::optional<std::filesystem::path> key_dir_override;

// These sizes fix the layout of every stored secret; with other values, texts already saved could
// no longer be opened.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The context is null when its allocation fails, so users test it before the first EVP call;
// freeing null is allowed.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Exactly 32 bytes from a regular file that is no link; anything else is no key.
std::optional<std::string> read_key(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  // Looks at the opened descriptor, not the path, so the file checked is the file read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes))
    return std::nullopt;
  std::string key(kKeyBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted; end of file before 32 bytes counts
  // as no key.
  while (got < kKeyBytes) {
    ssize_t n = ::read(f.fd, key.data() + got, kKeyBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return key;
}

// Missing folders are made private to the user; existing ones are left as they are.
Status make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(AppError::io_errno(ENOTDIR));
  }
  // Parents come first: with only /a present, /a/b/c makes /a/b and then /a/b/c. The comparison
  // ends the climb at the root, which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_private_dirs(dir.parent_path()));
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(AppError::io_errno(errno));
  return {};
}

// An existing key file is never overwritten. If read_key refuses it, O_EXCL makes the open fail
// and the caller gets an error, since a new key would make secrets stored under the old one
// unreadable.
Result<std::string> read_or_create_key() {
  auto dir = share_key_dir();
  auto file = dir / kShareKeyFileName;
  if (auto key = read_key(file)) return *key;
  TRY(make_private_dirs(dir));
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyBytes)) != 1)
    return fail(AppError::framework("no random bytes for the share key"));
  Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    // Another writer was first: its key is the one.
    if (errno == EEXIST) {
      if (auto existing = read_key(file)) return *existing;
    }
    return fail(AppError::io_errno(errno));
  }
  size_t put = 0;
  while (put < kKeyBytes) {
    ssize_t n = ::write(f.fd, key.data() + put, kKeyBytes - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before unlink can change errno. The partial file has to go: read_key
      // would refuse its size and O_EXCL would block each later attempt to create it.
      int err = errno ? errno : EIO;
      ::unlink(file.c_str());
      return fail(AppError::io_errno(err));
    }
    put += static_cast<size_t>(n);
  }
  // Flushed before the key is handed out, so that no secret is encrypted under a key whose bytes
  // failed to reach the file.
  if (::fsync(f.fd) != 0) {
    int err = errno;
    ::unlink(file.c_str());
    return fail(AppError::io_errno(err));
  }
  return key;
}

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

void set_share_key_dir(std::filesystem::path dir) {
  std::lock_guard lock(key_dir_mu);
  key_dir_override = std::move(dir);
}

std::filesystem::path share_key_dir() {
  {
    std::lock_guard lock(key_dir_mu);
    if (key_dir_override) return *key_dir_override;
  }
  lib::HeadlessApp app;
  auto dir = app.roaming_data_dir();
  return dir ? *dir : std::filesystem::path();
}

Result<std::string> protect_relay_secret(std::string_view plain) {
  // Returning here also means that no key file is created for a share without a secret.
  if (plain.empty()) return std::string();
  std::string key = TRY(read_or_create_key());
  // One buffer holds all three parts: a 5-byte secret takes 12 + 5 + 16 = 33 bytes, which is 44
  // characters of base64.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  // The nonce must be new for each call, because GCM loses its protection when one repeats under
  // the same key. Saving the same secret twice therefore gives different texts.
  if (RAND_bytes(bytes(out), static_cast<int>(kNonceBytes)) != 1)
    return fail(AppError::framework("no random bytes for the share secret"));
  CipherCtx c;
  int len = 0;
  std::string in(plain);
  unsigned char* body = bytes(out) + kNonceBytes;
  // The order matters: cipher, nonce length, then key and nonce. GCM output is as long as its
  // input, so the final step adds no bytes, but the tag can be fetched only after it.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(out)) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &len, bytes(in), static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(len) != in.size() || EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + in.size()) != 1)
    return fail(AppError::framework("the share secret could not be protected"));
  OPENSSL_cleanse(key.data(), key.size());
  return std::string(kProtectedSecretPrefix) + base64_encode(out);
}

std::string unprotect_relay_secret(std::string_view stored) {
  std::string_view prefix = kProtectedSecretPrefix;
  if (!stored.starts_with(prefix)) return std::string(stored);
  auto raw = base64_decode(stored.substr(prefix.size()));
  // Keeps the subtraction below from wrapping around; 33 decoded bytes leave n = 5.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return {};
  // Only reads: a newly created key could not open a value written under another one.
  auto key = read_key(share_key_dir() / kShareKeyFileName);
  if (!key) return {};
  size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  std::string tag = raw->substr(kNonceBytes + n);
  CipherCtx c;
  int len = 0;
  const unsigned char* body = bytes(*raw) + kNonceBytes;
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(*key), bytes(*raw)) == 1 &&
            EVP_DecryptUpdate(c.ctx, bytes(plain), &len, body, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
  int tail = 0;
  // The tag is checked by the final step; a wrong key or altered text fails here.
  ok = ok && EVP_DecryptFinal_ex(c.ctx, bytes(plain) + len, &tail) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // Decryption writes its output before the tag is checked, so after a failure these bytes are
    // unverified and are wiped instead of returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return plain;
}

}  // namespace tagloom::share
