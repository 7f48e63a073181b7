#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "protocol/frame.h"

namespace kavo::protocol {

// ---- Frame acknowledgement: 6, then the sequence number ----

inline constexpr std::size_t kFrameAckSize = 5;

std::array<std::uint8_t, kFrameAckSize> EncodeFrameAck(std::uint32_t seq);
// The sequence number of an acknowledgement; nullopt unless the message is
// exactly 5 bytes starting with 6.
std::optional<std::uint32_t> ParseFrameAck(std::span<const std::uint8_t> data);

// ---- Mouse moves ----

inline constexpr std::size_t kMouseMoveSize = 5;
inline constexpr std::size_t kMouseMoveSeqSize = 9;

// Fraction 0..1 -> 0..65535 (clamped, halves away from zero; NaN/inf -> 0).
std::uint16_t NormalizeToAbs65535(double fraction);

// Plain form: 0x10, x, y. x and y are fractions of the picture.
std::array<std::uint8_t, kMouseMoveSize> EncodeBinaryMouseMove(double x, double y);
// Sequenced form (WebRTC mouse channel): 0x10, seq, x, y.
std::array<std::uint8_t, kMouseMoveSeqSize> EncodeMouseMoveSeq(std::uint32_t seq, double x, double y);

struct MouseMove {
  std::uint32_t Seq = 0;
  bool HasSeq = false;
  double X = 0;  // fraction 0..1
  double Y = 0;  // fraction 0..1
};

// Either form; anything else is "invalid binary mouse_move packet".
core::Result<MouseMove> DecodeMouseMovePacket(std::span<const std::uint8_t> data);

// ---- Video fragments (WebRTC video channel) ----

inline constexpr std::size_t kFragmentHeaderSize = 9;
inline constexpr int kDefaultFragmentSize = 49152;
inline constexpr std::uint16_t kMaxFragmentCount = 512;

// Splits packet into fragments of at most maxSlice payload bytes (<= 0 means
// 49152). A packet that fits and does not begin with 0x54 is returned
// unchanged as the only message.
std::vector<std::vector<std::uint8_t>> FragmentVideoPacket(std::span<const std::uint8_t> packet, std::uint32_t id,
                                                           int maxSlice = kDefaultFragmentSize);
// The same into out, reusing the buffers it already holds (a sender keeps one
// out between packets); out's size becomes the number of messages.
void FragmentVideoPacketInto(std::span<const std::uint8_t> packet, std::uint32_t id, int maxSlice,
                             std::vector<std::vector<std::uint8_t>>& out);

// ---- Essential and droppable video ----

// Droppable: a version-3 frame with neither keyframe nor refinement flag, or a
// version-2 delta. Everything else (including messages under 2 bytes) is
// essential.
bool IsDroppableVideoPacket(std::span<const std::uint8_t> packet);
inline bool IsEssentialVideoPacket(std::span<const std::uint8_t> packet) { return !IsDroppableVideoPacket(packet); }
// A frame of the picture (version 2 or 3), of any kind.
bool IsVideoFramePacket(std::span<const std::uint8_t> packet);
// A keyframe (version 2 or 3): the whole picture, so that frames before it
// that were not shown yet need not be.
bool IsKeyframeVideoPacket(std::span<const std::uint8_t> packet);

}  // namespace kavo::protocol
