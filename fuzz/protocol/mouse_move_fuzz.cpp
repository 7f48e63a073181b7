/*
 * Feeds one input to several small packet readers in turn, so the same bytes may be tried as a
 * mouse move, an ack and a raw double. Whatever a reader accepts must encode back to identical
 * bytes.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "check.h"
#include "protocol/packets.h"

using namespace kavo::protocol;

// Decoded mouse moves encode back to the same bytes; the other small binary
// readers never fail unexpectedly either.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto m = DecodeMouseMovePacket(in); m.ok()) {
    fuzzCheck(m->X >= 0 && m->X <= 1 && m->Y >= 0 && m->Y <= 1, "fractions in range");
    if (m->HasSeq) {
      const auto again = EncodeMouseMoveSeq(m->Seq, m->X, m->Y);
      // The size comparison comes first, so memcmp never reads past the shorter buffer.
      fuzzCheck(size == again.size() && std::memcmp(again.data(), data, size) == 0, "sequenced round trip");
    } else {
      const auto again = EncodeBinaryMouseMove(m->X, m->Y);
      fuzzCheck(size == again.size() && std::memcmp(again.data(), data, size) == 0, "plain round trip");
    }
  }
  if (auto ack = ParseFrameAck(in)) {
    const auto again = EncodeFrameAck(*ack);
    fuzzCheck(size == again.size() && std::memcmp(again.data(), data, size) == 0, "ack round trip");
  }
  if (size >= 8) {
    double f;
    std::memcpy(&f, data, sizeof f);
    const std::uint16_t v = NormalizeToAbs65535(f);
    // Written as implications so that NaN, for which both comparisons are false, passes either
    // check; positive infinity is exempt from the second one only.
    fuzzCheck(!(f <= 0) || v == 0, "non-positive maps to 0");
    fuzzCheck(!(f >= 1) || std::isinf(f) || v == 65535, "one and above map to 65535");
  }
  (void)IsEssentialVideoPacket(in);
  return 0;
}
