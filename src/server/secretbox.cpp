/*
 * Seals secrets into text that can be stored and opens them again, all under one key per object.
 * Both directions build a cipher through gcm, which asks encKey for the key; encKey hashes the
 * configured text or the key file's text and keeps the digest for later calls. The label and the
 * caller's context are authenticated but not stored, so opening needs the same context again.
 */
#include "server/secretbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "apierr/error.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/random.hpp"
#include "util/space.hpp"

namespace velmora::server {
namespace {

constexpr std::string_view kPrefix = "v1:";
// Measured on the trimmed text of the key file; a generated key has 64 characters.
constexpr std::size_t kMinKeyText = 32;
constexpr std::string_view kKeyFileName = "secret.key";
// Put in front of every context, so a seal made for another purpose of this
// program (or by another program with the same key) never opens here.
constexpr std::string_view kLabel = "velmora.sealed-secret/1";
// The label is part of every seal's authenticated data, so changing it makes all existing seals
// unopenable.
static_assert(kLabel.size() == 23);

apierr::Error undecryptable() {
  return apierr::Error(
      "secret.undecryptable",
      "stored secret cannot be decrypted \u2013 was VL_ENCRYPTION_KEY or data/secret.key changed?");
}

apierr::Error keyFileInvalid() {
  return apierr::Error("secret.keyFileInvalid", "data/secret.key is too short or damaged",
                       boost::json::object{{"min", static_cast<std::int64_t>(kMinKeyText)}});
}

// Takes the error number as an argument because cleanup calls before the throw may overwrite
// errno.
std::runtime_error fileError(std::string_view op, const std::string& path, int err) {
  return std::runtime_error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

SecretBox::SecretBox(std::string encryptionKey, std::string dataDir)
    : encryptionKey_(std::move(encryptionKey)), dataDir_(std::move(dataDir)) {}

std::string SecretBox::encKey() {
  std::lock_guard lock(encMu);
  // A SHA-256 digest is never empty, so an empty cache can only mean that the key is not resolved
  // yet.
  if (!encKeyCache.empty()) return encKeyCache;
  const std::string keyText = !encryptionKey_.empty() ? encryptionKey_ : keyFromFile();
  encKeyCache = util::sha256(keyText);
  return encKeyCache;
}

// Reads the key file, or creates it when it does not exist yet. Runs under
// `encMu`, so one process creates the file at most once; the exclusive
// creation keeps a second process from overwriting it.
std::string SecretBox::keyFromFile() {
  if (dataDir_.empty()) throw std::runtime_error("no data directory for secret.key");
  const std::string path = (std::filesystem::path(dataDir_) / kKeyFileName).string();

  std::string keyText;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    std::string content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(in);
    if (n < 0) throw fileError("read", path, err);
    // Drops the newline written at creation, so a reread key hashes to the same digest as the
    // fresh one.
    keyText = std::string(util::trimSpace(content));
    OPENSSL_cleanse(content.data(), content.size());
  } else if (errno != ENOENT) {
    // Only a missing file leads to creation; a key file that exists but cannot be opened must not
    // be replaced.
    throw fileError("open", path, errno);
  } else {
    const std::string digits = util::hexLower(util::randomBytes(32));
    // If another process creates the file first, this fails with EEXIST; the next call then reads
    // that file.
    util::FileDesc out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) throw fileError("open", path, errno);
    if (!util::writeAll(out.get(), digits + "\n")) {
      const int err = errno;
      out.close();
      ::unlink(path.c_str());
      throw fileError("write", path, err);
    }
    if (out.close() != 0) throw fileError("close", path, errno);
    keyText = digits;
  }
  if (keyText.size() < kMinKeyText) throw keyFileInvalid();
  return keyText;
}

Gcm SecretBox::gcm() { return Gcm(encKey()); }

std::string SecretBox::encryptSecret(std::string_view secret, std::string_view context) {
  const Gcm cipher = gcm();
  // GCM must not reuse a nonce under one key, so each seal draws its own and carries it in front
  // of the ciphertext.
  const std::string nonce = util::randomBytes(Gcm::kNonceSize);
  std::string additional(kLabel);
  additional += context;
  return std::string(kPrefix) + util::base64Std(nonce + cipher.seal(nonce, secret, additional));
}

std::string SecretBox::decryptSecret(std::string_view sealed, std::string_view context) {
  if (sealed.empty()) return {};
  if (!sealed.starts_with(kPrefix)) throw undecryptable();
  const auto raw = util::decodeBase64Std(sealed.substr(kPrefix.size()));
  if (!raw) throw undecryptable();
  const Gcm cipher = gcm();
  // Checked before the split, as substr throws out_of_range when its start lies past the end.
  if (raw->size() < Gcm::kNonceSize) throw undecryptable();
  std::string additional(kLabel);
  additional += context;
  const std::string_view body(*raw);
  auto secret =
      cipher.open(body.substr(0, Gcm::kNonceSize), body.substr(Gcm::kNonceSize), additional);
  if (!secret) throw undecryptable();
  return std::move(*secret);
}

}  // namespace velmora::server
