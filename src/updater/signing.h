#pragma once

// Release signatures: Ed25519 over the canonical bytes of a release's
// version, build, digest and size. The private key stays with whoever
// publishes builds; the program carries the public keys.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "updater/updater.h"

namespace kavo::updater {

// "kavo-release-v1\n" + version + "\n" + build + "\n" + lower-case sha256 +
// "\n" + size + "\n" (decimal integers, version and digest trimmed). A
// version holding a control character has no canonical form (error).
core::Result<std::string> CanonicalReleaseBytes(const ReleaseInfo& release);

struct KeyPair {
  std::string PrivatePem;  // PKCS #8 PEM
  std::string PublicKey;   // Base64 of the raw 32-byte public key
};

core::Result<KeyPair> GenerateKeyPair();
// The Base64 public key of a PEM private key.
core::Result<std::string> PublicKeyOf(std::string_view privatePem);

// Base64 signature of the canonical bytes.
core::Result<std::string> SignRelease(std::string_view privatePem, const ReleaseInfo& release);

// True when release.Signature verifies under one of the keys (Base64 raw
// Ed25519 public keys; malformed keys never verify).
bool VerifyRelease(const ReleaseInfo& release, const std::vector<std::string>& publicKeys);

}  // namespace kavo::updater
