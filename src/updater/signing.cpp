/*
 * Signs and verifies releases with Ed25519 through OpenSSL's EVP interface. Both directions build
 * their message with CanonicalReleaseBytes, so a change to that text makes existing signatures
 * fail. Private keys come in as PEM, public keys as Base64 of the raw bytes. Signing reports why
 * it failed, while verification answers only true or false.
 */
#include "updater/signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace kavo::updater {
namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kSigLen = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

core::Result<Pkey> readPrivate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader accepts other key types too, so an RSA key, for example, parses and is turned
  // away by this check.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return core::Error("not an ed25519 private key");
  }
  return key;
}

core::Result<std::string> rawPublic(EVP_PKEY* key) {
  unsigned char raw[kKeyLen];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != kKeyLen) {
    return core::Error("read public key failed");
  }
  return core::Base64Encode(std::span<const std::uint8_t>(raw, len));
}

}  // namespace

core::Result<std::string> CanonicalReleaseBytes(const ReleaseInfo& release) {
  const std::string_view version = core::TrimSpace(release.Version);
  // Line breaks separate the fields, so one inside the version would shift the text after it into
  // the build's place. The byte is unsigned so that UTF-8 bytes from 0x80 up pass; as negative
  // chars they would fall below 0x20.
  for (unsigned char c : version) {
    if (c < 0x20 || c == 0x7f) return core::Error("release version holds a control character");
  }
  std::string sha(core::TrimSpace(release.SHA256));
  for (char& c : sha) {
    // Either case of the hex digest must give the same signed bytes; only ASCII letters change,
    // whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("kavo-release-v1\n{}\n{}\n{}\n{}\n", version, release.Build, sha, release.Size);
}

core::Result<KeyPair> GenerateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return core::Error("key generation failed");
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Error("key encoding failed");
  }
  // data will point into the BIO's own buffer, so the text is copied out before bio is freed on
  // return.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair out;
  out.PrivatePem.assign(data, static_cast<std::size_t>(n));
  auto pub = rawPublic(key.get());
  if (!pub) return pub.error();
  out.PublicKey = *pub;
  return out;
}

core::Result<std::string> PublicKeyOf(std::string_view privatePem) {
  auto key = readPrivate(privatePem);
  if (!key) return key.error();
  return rawPublic(key->get());
}

core::Result<std::string> SignRelease(std::string_view privatePem, const ReleaseInfo& release) {
  auto key = readPrivate(privatePem);
  if (!key) return key.error();
  auto msg = CanonicalReleaseBytes(release);
  if (!msg) return msg.error();
  MdCtx md(EVP_MD_CTX_new());
  unsigned char sig[kSigLen];
  std::size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument stays null and the whole message goes in
  // with one call. len holds the buffer's size on entry and the signature's length afterwards.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg->data()), msg->size()) != 1) {
    return core::Error("signing failed");
  }
  return core::Base64Encode(std::span<const std::uint8_t>(sig, len));
}

bool VerifyRelease(const ReleaseInfo& release, const std::vector<std::string>& publicKeys) {
  auto sig = core::Base64Decode(core::TrimSpace(release.Signature));
  auto msg = CanonicalReleaseBytes(release);
  // A signature that does not decode to 64 bytes, or a version without a canonical form, fails
  // before a key is tried.
  if (!sig || sig->size() != kSigLen || !msg) return false;
  // One matching key is enough, so an old and a new key can be listed together. A malformed or
  // non-matching key is passed over and the search goes on; an empty list gives false.
  for (const auto& text : publicKeys) {
    auto raw = core::Base64Decode(core::TrimSpace(text));
    if (!raw || raw->size() != kKeyLen) continue;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
    // The init call ties a context to its key, so each key gets a fresh one.
    MdCtx md(EVP_MD_CTX_new());
    if (key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg->data()),
                         msg->size()) == 1) {
      return true;
    }
  }
  return false;
}

}  // namespace kavo::updater
