#include "protocol/reassembler.h"

#include "protocol/bytes.h"
#include "protocol/packets.h"

namespace kavo::protocol {

std::optional<std::vector<std::uint8_t>> VideoReassembler::Push(std::span<const std::uint8_t> msg) {
  if (msg.empty()) return std::nullopt;
  if (msg[0] != kMsgFragment) return std::vector<std::uint8_t>(msg.begin(), msg.end());
  if (msg.size() <= kFragmentHeaderSize) return std::nullopt;
  const std::uint32_t seq = detail::load32(&msg[1]);
  const std::uint16_t index = detail::load16(&msg[5]);
  const std::uint16_t count = detail::load16(&msg[7]);
  if (count == 0 || count > kMaxFragmentCount || index >= count) return std::nullopt;
  const auto slice = msg.subspan(kFragmentHeaderSize);

  std::lock_guard<std::mutex> lock(mu_);
  fragAssembly* a = nullptr;
  for (auto& s : slots_) {
    if (!s.parts.empty() && s.seq == seq && s.fragCount == count) {
      a = &s;
      break;
    }
  }
  if (a == nullptr) {
    a = &slots_[next_];
    next_ = (next_ + 1) % kSlots;
    a->seq = seq;
    a->fragCount = count;
    a->received = 0;
    a->totalLen = 0;
    a->parts.clear();
    a->parts.resize(count);
  }
  auto& part = a->parts[index];
  if (!part.empty()) return std::nullopt;  // repeated fragment
  part.assign(slice.begin(), slice.end());
  ++a->received;
  a->totalLen += slice.size();
  if (a->received < a->fragCount) return std::nullopt;

  std::vector<std::uint8_t> whole;
  whole.reserve(a->totalLen);
  for (const auto& p : a->parts) whole.insert(whole.end(), p.begin(), p.end());
  a->parts = {};  // frees the parts and marks the slot unused
  return whole;
}

}  // namespace kavo::protocol
