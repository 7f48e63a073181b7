/*
 * Joins video fragments back into whole packets, whatever order they arrive in. Push checks the
 * fragment header before locking, as that touches only msg, then finds or starts the assembly with
 * the same number and count, and joins the slices once all are in.
 */
#include "protocol/reassembler.h"


#include "protocol/bytes.h"
#include "protocol/packets.h"

namespace kavo::protocol {

std::optional<std::vector<std::uint8_t>> VideoReassembler::Push(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> out;
  if (!Push(msg, out)) return std::nullopt;
  return out;
}

bool VideoReassembler::Push(std::span<const std::uint8_t> msg, std::vector<std::uint8_t>& out) {
  if (msg.empty()) return false;
  if (msg[0] != kMsgFragment) {
    out.assign(msg.begin(), msg.end());
    return true;
  }
  // A fragment with no payload is dropped too, which lets an empty part mean "not arrived yet".
  if (msg.size() <= kFragmentHeaderSize) return false;
  const std::uint32_t seq = detail::load32(&msg[1]);
  const std::uint16_t index = detail::load16(&msg[5]);
  const std::uint16_t count = detail::load16(&msg[7]);
  if (count == 0 || count > kMaxFragmentCount || index >= count) return false;
  const auto slice = msg.subspan(kFragmentHeaderSize);

  std::lock_guard<std::mutex> lock(mu_);
  fragAssembly* a = nullptr;
  for (auto& s : slots_) {
    if (s.inUse && s.seq == seq && s.fragCount == count) {
      a = &s;
      break;
    }
  }
  if (a == nullptr) {
    // Slots are taken in turn, in use or not.
    a = &slots_[next_];
    next_ = (next_ + 1) % kSlots;
    a->inUse = true;
    a->seq = seq;
    a->fragCount = count;
    a->received = 0;
    a->totalLen = 0;
    a->parts.resize(count);
    for (auto& p : a->parts) p.clear();
  }
  auto& part = a->parts[index];
  if (!part.empty()) return false;  // repeated fragment (slices are never empty)
  part.assign(slice.begin(), slice.end());
  ++a->received;
  a->totalLen += slice.size();
  if (a->received < a->fragCount) return false;

  out.clear();
  out.reserve(a->totalLen);
  for (const auto& p : a->parts) out.insert(out.end(), p.begin(), p.end());
  // The parts keep their bytes until the slot is taken again and cleared.
  a->inUse = false;
  return true;
}

}  // namespace kavo::protocol
