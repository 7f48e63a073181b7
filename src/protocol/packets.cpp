#include "protocol/packets.h"

#include <algorithm>
#include <cmath>

#include "protocol/bytes.h"

namespace kavo::protocol {

using detail::load16;
using detail::load32;
using detail::store16;
using detail::store32;

std::array<std::uint8_t, kFrameAckSize> EncodeFrameAck(std::uint32_t seq) {
  std::array<std::uint8_t, kFrameAckSize> out{};
  out[0] = kMsgFrameAck;
  store32(&out[1], seq);
  return out;
}

std::optional<std::uint32_t> ParseFrameAck(std::span<const std::uint8_t> data) {
  if (data.size() != kFrameAckSize || data[0] != kMsgFrameAck) return std::nullopt;
  return load32(&data[1]);
}

std::uint16_t NormalizeToAbs65535(double fraction) {
  // Must come before the clamp, which lets NaN through to an integer cast with no defined result.
  // Infinity also becomes 0 and not the nearest end of the range.
  if (!std::isfinite(fraction)) return 0;
  const double v = std::round(std::clamp(fraction, 0.0, 1.0) * 65535.0);
  return static_cast<std::uint16_t>(v);
}

std::array<std::uint8_t, kMouseMoveSize> EncodeBinaryMouseMove(double x, double y) {
  std::array<std::uint8_t, kMouseMoveSize> out{};
  out[0] = kMsgMouseMove;
  store16(&out[1], NormalizeToAbs65535(x));
  store16(&out[3], NormalizeToAbs65535(y));
  return out;
}

std::array<std::uint8_t, kMouseMoveSeqSize> EncodeMouseMoveSeq(std::uint32_t seq, double x, double y) {
  std::array<std::uint8_t, kMouseMoveSeqSize> out{};
  out[0] = kMsgMouseMove;
  store32(&out[1], seq);
  store16(&out[5], NormalizeToAbs65535(x));
  store16(&out[7], NormalizeToAbs65535(y));
  return out;
}

core::Result<MouseMove> DecodeMouseMovePacket(std::span<const std::uint8_t> data) {
  MouseMove m;
  if (data.size() == kMouseMoveSeqSize && data[0] == kMsgMouseMove) {
    m.Seq = load32(&data[1]);
    m.HasSeq = true;
    m.X = load16(&data[5]) / 65535.0;
    m.Y = load16(&data[7]) / 65535.0;
    return m;
  }
  if (data.size() == kMouseMoveSize && data[0] == kMsgMouseMove) {
    m.X = load16(&data[1]) / 65535.0;
    m.Y = load16(&data[3]) / 65535.0;
    return m;
  }
  return core::Error("invalid binary mouse_move packet");
}

void FragmentVideoPacketInto(std::span<const std::uint8_t> packet, std::uint32_t id, int maxSlice,
                             std::vector<std::vector<std::uint8_t>>& out) {
  const std::size_t size = maxSlice <= 0 ? static_cast<std::size_t>(kDefaultFragmentSize) : maxSlice;
  // A packet that starts with the fragment byte is wrapped even when it fits, since
  // VideoReassembler would otherwise read its contents as a fragment header.
  if (packet.size() <= size && (packet.empty() || packet[0] != kMsgFragment)) {
    out.resize(1);
    out[0].assign(packet.begin(), packet.end());
    return;
  }
  // Rounds up: 100000 bytes at 49152 per slice give 3 fragments, the last holding 1696 bytes.
  const std::size_t count = std::max<std::size_t>(1, (packet.size() + size - 1) / size);
  // The count field is 16 bits wide: a packet needing more fragments cannot
  // be expressed, so none are produced.
  if (count > 65535) {
    out.clear();
    return;
  }
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * size;
    const std::size_t end = std::min(begin + size, packet.size());
    std::vector<std::uint8_t>& frag = out[i];
    // Resizing a reused buffer to the header size drops its old payload but keeps its capacity for
    // the insert below.
    frag.resize(kFragmentHeaderSize);
    frag[0] = kMsgFragment;
    store32(&frag[1], id);
    store16(&frag[5], static_cast<std::uint16_t>(i));
    store16(&frag[7], static_cast<std::uint16_t>(count));
    frag.insert(frag.end(), packet.begin() + begin, packet.begin() + end);
  }
}

std::vector<std::vector<std::uint8_t>> FragmentVideoPacket(std::span<const std::uint8_t> packet, std::uint32_t id,
                                                           int maxSlice) {
  std::vector<std::vector<std::uint8_t>> out;
  FragmentVideoPacketInto(packet, id, maxSlice, out);
  return out;
}

bool IsDroppableVideoPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return false;
  // Byte 1 is a frame kind in version 2 but a set of flag bits in version 3, hence the mask: a
  // version-3 flag byte of 0x04 still counts as droppable.
  if (packet[0] == kMsgFrameV2) return packet[1] == kFrameDelta;
  if (packet[0] == kMsgFrameV3) return (packet[1] & (kFlagKeyframe | kFlagRefinement)) == 0;
  return false;
}

bool IsVideoFramePacket(std::span<const std::uint8_t> packet) {
  return packet.size() >= 2 && (packet[0] == kMsgFrameV2 || packet[0] == kMsgFrameV3);
}

bool IsKeyframeVideoPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return false;
  if (packet[0] == kMsgFrameV2) return packet[1] == kFrameKeyframe;
  if (packet[0] == kMsgFrameV3) return (packet[1] & kFlagKeyframe) != 0;
  return false;
}

}  // namespace kavo::protocol
