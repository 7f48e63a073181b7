/*
 * Decodes arbitrary bytes as one frame and, if they are accepted, checks that the payload is
 * everything after the first 18 bytes and that the region is non-empty and inside the picture.
 */
#include <cstdint>
#include <span>

#include "check.h"
#include "protocol/frame.h"

using namespace kavo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dec = DecodeFrame(std::span<const std::uint8_t>(data, size));
  if (!dec.ok()) return 0;
  const FrameHeader& h = dec->Header;
  fuzzCheck(dec->Payload.data() == data + 18 && dec->Payload.size() == size - 18, "payload is the rest of the input");
  fuzzCheck(h.RectW > 0 && h.RectH > 0 && h.RectX + h.RectW <= h.FullW && h.RectY + h.RectH <= h.FullH,
            "region inside picture");
  fuzzCheck(h.Type >= 1 && h.Type <= 3, "frame type");
  return 0;
}
