/*
 * Supplies random values, SHA-256 and constant-time comparison through OpenSSL, with hex and
 * Base64 coded by hand. The random helpers that cannot report failure abort the process rather
 * than return predictable output. One-shot hashes run through the incremental hasher, and the text
 * overloads view their characters as bytes and forward to the span versions.
 */
#include "core/crypto.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kavo::core {

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) {
    return Ok();
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error("random source failed");
  }
  return Ok();
}

std::uint64_t RandomUniform(std::uint64_t n) {
  if (n <= 1) {
    return 0;
  }
  // Rejection sampling removes the modulo bias.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  // limit is a multiple of n, so each remainder is equally likely below it. For n = 10 it ends in
  // 610 while UINT64_MAX ends in 615; the six values from limit upwards are drawn again.
  for (;;) {
    std::uint64_t v = 0;
    if (!RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v))) {
      std::abort();
    }
    if (v < limit) {
      return v % n;
    }
  }
}

std::string HexLower(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High half first: 0x3F gives "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string RandomHex(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  if (!RandomBytes(buf)) {
    std::abort();
  }
  return HexLower(buf);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length shows at once.
  if (a.size() != b.size()) {
    return false;
  }
  // An empty view may hold a null pointer, which must not reach CRYPTO_memcmp.
  if (a.empty()) {
    return true;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, which splits into 19, 22, 5, 46
    // and gives "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // Missing low bits count as zero: a lone "M" gives indexes 19 and 16, hence "TQ==".
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // characters in the current quantum
  int padding = 0;  // '=' seen
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      continue;
    }
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding can start at the third
      // place of a group at the earliest.
      if (have < 2) {
        return Error("illegal base64 data");
      }
      ++padding;
      ++have;
      if (have == 4) {
        // Three characters hold 18 bits, of which the low 2 are filler; two hold 12, with 4 filler
        // bits. "TQ==" leaves acc at 0x4D0, and shifting by 4 restores 0x4D, "M".
        if (padding == 1) {
          out.push_back(static_cast<std::uint8_t>(acc >> 10));
          out.push_back(static_cast<std::uint8_t>(acc >> 2));
        } else {
          out.push_back(static_cast<std::uint8_t>(acc >> 4));
        }
        // padding is deliberately not reset: after a padded group, the check below rejects further
        // data characters, and another '=' fails the have < 2 test.
        have = 0;
        acc = 0;
      }
      continue;
    }
    int d = decodeChar(c);
    if (d < 0 || padding > 0) {
      return Error("illegal base64 data");
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      have = 0;
      acc = 0;
    }
  }
  // An incomplete group is an error, so "TQ" without its padding is refused.
  if (have != 0) {
    return Error("illegal base64 data");
  }
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Hasher::Update(std::span<const std::uint8_t> data) {
  if (!data.empty()) {
    EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  }
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  // Starts a new digest in the same context, so the hasher can take the next message after Final.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hasher::FinalHex() { return HexLower(Final()); }

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Hasher h;
  h.Update(data);
  return h.Final();
}

std::string Sha256Hex(std::span<const std::uint8_t> data) { return HexLower(Sha256(data)); }

std::string Sha256Hex(std::string_view data) {
  return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace kavo::core
