#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kavo::protocol {

// Rebuilds packets from video fragments, keeping at most four assemblies;
// the oldest-started one is replaced when a fifth packet begins. Safe to feed
// from several threads.
class VideoReassembler {
 public:
  // The whole packet when msg completes one; an unfragmented message (first
  // byte not 0x54) is returned as is. Malformed fragments are dropped.
  std::optional<std::vector<std::uint8_t>> Push(std::span<const std::uint8_t> msg);
  // The same, writing the packet into out (reusing its capacity); true when
  // out holds a packet, false (out untouched) otherwise.
  bool Push(std::span<const std::uint8_t> msg, std::vector<std::uint8_t>& out);

  static constexpr std::size_t kSlots = 4;

 private:
  struct fragAssembly {
    std::uint32_t seq = 0;
    std::uint16_t fragCount = 0;
    std::uint16_t received = 0;
    std::size_t totalLen = 0;
    bool inUse = false;
    // One buffer per fragment index, empty until that fragment arrives. The
    // buffers keep their capacity for the next assembly in the slot.
    std::vector<std::vector<std::uint8_t>> parts;
  };

  std::mutex mu_;
  std::array<fragAssembly, kSlots> slots_;
  std::size_t next_ = 0;
};

}  // namespace kavo::protocol
