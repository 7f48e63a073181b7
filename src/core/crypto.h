#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::core {

// Fills out from the operating system's cryptographic random source.
Status RandomBytes(std::span<std::uint8_t> out);
// A uniformly distributed integer in [0, n), n > 0, from the same source.
// Aborts only if the source itself is broken.
std::uint64_t RandomUniform(std::uint64_t n);
// n random bytes as lowercase hex (2n characters): tokens.
std::string RandomHex(std::size_t n);

// Compares without an early exit on the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::string Base64Encode(std::span<const std::uint8_t> data);
std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; CR and LF are skipped, anything else
// outside the alphabet (or bad padding) is an error.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest Sha256(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view data);
std::string HexLower(std::span<const std::uint8_t> data);

// Incremental SHA-256 for streamed data (downloads).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const std::uint8_t> data);
  Sha256Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::core
