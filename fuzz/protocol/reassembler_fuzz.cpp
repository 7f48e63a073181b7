#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "check.h"
#include "protocol/packets.h"
#include "protocol/reassembler.h"

using namespace kavo::protocol;

namespace {

// Raw mode: the input is a sequence of messages, each a 16-bit length and its
// bytes, fed to one reassembler.
void rawMessages(std::span<const std::uint8_t> in) {
  VideoReassembler r;
  std::size_t total = 0;
  while (in.size() >= 2) {
    std::size_t len = in[0] | (in[1] << 8);
    in = in.subspan(2);
    len = std::min(len, in.size());
    const auto msg = in.first(len);
    in = in.subspan(len);
    total += len;
    if (auto out = r.Push(msg)) fuzzCheck(out->size() <= total, "output made of input bytes");
  }
}

// Round-trip mode: a packet is fragmented, its fragments are pushed in an
// order (with repeats) chosen by the input, and it must come back whole.
void roundTrip(std::span<const std::uint8_t> in) {
  if (in.size() < 3) return;
  const int slice = 1 + in[0] % 64;
  const std::size_t orderLen = in[1];
  in = in.subspan(2);
  const auto order = in.first(std::min(orderLen, in.size()));
  const auto packet = in.subspan(order.size());
  if (packet.empty()) return;  // an empty message carries nothing
  const auto frags = FragmentVideoPacket(packet, 7, slice);
  fuzzCheck(!frags.empty(), "at least one message");
  if (frags.size() > kMaxFragmentCount) return;
  VideoReassembler r;
  std::vector<bool> seen(frags.size());
  std::size_t distinct = 0;
  auto push = [&](std::size_t i) {
    auto out = r.Push(frags[i]);
    if (!seen[i]) {
      seen[i] = true;
      ++distinct;
    }
    if (distinct == frags.size()) {
      fuzzCheck(out.has_value(), "complete after every fragment");
      fuzzCheck(std::equal(out->begin(), out->end(), packet.begin(), packet.end()), "same packet back");
      return true;
    }
    fuzzCheck(!out.has_value(), "not complete early");
    return false;
  };
  for (std::uint8_t o : order) {
    if (push(o % frags.size())) return;
  }
  for (std::size_t i = 0; i < frags.size(); ++i) {
    if (!seen[i] && push(i)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    roundTrip(in);
  } else {
    rawMessages(in);
  }
  return 0;
}
