/*
 * Seals PINs for storage, opens them again, and replaces small files by way of a temporary one. On
 * the key-file path, sealing creates the key on demand while opening only reads it, so a missing
 * key makes a stored value unreadable rather than producing a new key. Both directions must agree
 * on the layout (version, nonce, ciphertext, tag) and on the additional data. Builds with
 * KAVO_PIN_DPAPI seal through the system, yet opening still accepts version 1 values when the key
 * file is there.
 */
#include "platform/userstate.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "core/crypto.h"
#ifdef KAVO_PIN_DPAPI
#include "platform/windows/win_dpapi.h"
#endif

namespace kavo::platform {
namespace {

namespace fs = std::filesystem;

// The first stored byte selects the decoding path. Changing this value, the lengths below or kAAD
// makes values that are already stored impossible to open.
constexpr std::uint8_t kVersion = 1;
[[maybe_unused]] constexpr std::uint8_t kVersionDPAPI = 2;  // 0x02 | DPAPI blob (Windows)
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kAAD = "kavo-pin-v1";

using Key = std::array<std::uint8_t, kKeyLen>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::optional<Key> readKey(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  // Reads the whole file instead of just 32 bytes, so a file that is too long is rejected like one
  // that is too short.
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != kKeyLen) {
    return std::nullopt;
  }
  Key key;
  std::copy(data.begin(), data.end(), key.begin());
  return key;
}

core::Result<Key> loadOrCreateKey(const fs::path& dir) {
  const fs::path file = dir / kPinKeyFile;
  std::error_code ec;
  // A key file that exists but cannot be used is an error and is left in place: a new key would
  // make every PIN sealed under the old one undecryptable.
  if (fs::exists(file, ec)) {
    if (auto key = readKey(file)) {
      return *key;
    }
    return core::Error("pin key file is unreadable or malformed");
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return core::Errorf("create key folder: {}", ec.message());
  }
  Key key;
  if (auto st = core::RandomBytes(key); !st) {
    return st.error();
  }
  // The key is built beside its final name and renamed when complete, so a failed write leaves no
  // partial key file for later calls to reject.
  const fs::path tmp = fs::path(file.string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return core::Error("create pin key file failed");
    }
    // The mode is narrowed while the file is still empty, before any key byte reaches it.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) {
      // The stream is closed first because Windows does not normally delete a file that is still
      // open.
      out.close();
      fs::remove(tmp, ec);
      return core::Error("restrict pin key file failed");
    }
    out.write(reinterpret_cast<const char*>(key.data()), key.size());
    if (!out.flush()) {
      out.close();
      fs::remove(tmp, ec);
      return core::Error("write pin key file failed");
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return core::Error("store pin key file failed");
  }
  return key;
}

core::Status writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return core::Errorf("open {}: cannot create file", path.string());
  }
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Buffered output may only fail when it is flushed, so the stream state is tested after this.
  out.flush();
  if (!out) {
    return core::Errorf("write {}: write failed", path.string());
  }
  return core::Ok();
}

}  // namespace

std::string UserHomeDir() {
#ifdef KAVO_PIN_DPAPI
  // The Windows profile folder (a HOME inherited from other tools is not it).
  return win::HomeDir().string();
#endif
  // HOME is the home folder the system reports on Linux; USERPROFILE is the
  // Windows profile folder.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    // A variable that is set but empty counts as missing, and the next name is tried.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      return v;
    }
  }
  return "";
}

core::Status ReplaceFile(const fs::path& path, std::string_view content) {
  const fs::path tmp(path.string() + ".tmp");
  bool viaTemp = writeFile(tmp, content).ok();
  std::error_code ec;
  if (viaTemp) {
    fs::rename(tmp, path, ec);
    if (ec) {
      viaTemp = false;
    }
  }
  // A failed temporary write and a failed rename both end here. The result of the removal is
  // ignored, since the temporary file may not exist.
  if (!viaTemp) {
    fs::remove(tmp, ec);
    return writeFile(path, content);
  }
  return core::Ok();
}

core::Result<std::string> ProtectPin(const fs::path& keyDir, std::string_view pin) {
#ifdef KAVO_PIN_DPAPI
  // Windows: the data-protection API of the current user; no key file.
  auto sealed = platform::win::ProtectForUser({reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()}, kAAD);
  if (!sealed) return sealed.error();
  // The version byte goes in front of the blob so that UnprotectPin can tell it from a key-file
  // value.
  sealed->insert(sealed->begin(), kVersionDPAPI);
  return core::Base64Encode(std::span<const std::uint8_t>(*sealed));
#endif
  auto key = loadOrCreateKey(keyDir);
  if (!key) {
    return key.error();
  }
  // GCM ciphertext is as long as its plaintext, so the size is known up front: a 6-byte PIN needs
  // 1 + 12 + 6 + 16 = 35 bytes.
  std::vector<std::uint8_t> out(1 + kNonceLen + pin.size() + kTagLen);
  out[0] = kVersion;
  std::span<std::uint8_t> nonce(out.data() + 1, kNonceLen);
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Sealing the
  // same PIN again therefore gives a different string.
  if (auto st = core::RandomBytes(nonce); !st) {
    return st.error();
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* ct = out.data() + 1 + kNonceLen;
  // The order matters: cipher, nonce length, then key and nonce, then the additional data (null
  // output), the PIN, and finally the tag, which exists only after the final step. The chain stops
  // at the first failure.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(pin.data()),
                              static_cast<int>(pin.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + pin.size()) == 1;
  if (!ok) {
    return core::Error("pin encryption failed");
  }
  return core::Base64Encode(std::span<const std::uint8_t>(out));
}

std::optional<std::string> UnprotectPin(const fs::path& keyDir, std::string_view stored) {
  auto raw = core::Base64Decode(stored);
#ifdef KAVO_PIN_DPAPI
  if (raw && raw->size() > 1 && (*raw)[0] == kVersionDPAPI) {
    auto plain = platform::win::UnprotectForUser(std::span<const std::uint8_t>(*raw).subspan(1), kAAD);
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  }
#endif
  // The length is checked before the first byte is read. The minimum is 29 bytes, which is an
  // empty PIN; a plain "1234" decodes to 3 bytes and is turned away here.
  if (!raw || raw->size() < 1 + kNonceLen + kTagLen || (*raw)[0] != kVersion) {
    return std::nullopt;
  }
  auto key = readKey(keyDir / kPinKeyFile);
  if (!key) {
    return std::nullopt;
  }
  const std::uint8_t* nonce = raw->data() + 1;
  const std::uint8_t* ct = nonce + kNonceLen;
  const std::size_t ctLen = raw->size() - 1 - kNonceLen - kTagLen;
  std::vector<std::uint8_t> tag(ct + ctLen, ct + ctLen + kTagLen);
  std::string plain(ctLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAAD.data()),
                              static_cast<int>(kAAD.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  int finLen = 0;
  // This call verifies the tag. The buffer already holds decrypted bytes by now, but they are
  // returned only if key, nonce, ciphertext and additional data all match.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &finLen) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace kavo::platform
