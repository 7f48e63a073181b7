#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "check.h"
#include "protocol/frame.h"

using namespace kavo::protocol;

// Decodes the input; a frame that decodes must encode back to the same bytes
// (up to the end of its last tile), with every payload inside the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto dec = DecodeFrameV3(in);
  if (!dec.ok()) return 0;
  fuzzCheck(dec->Tiles.size() == dec->Header.TileCount, "tile count");
  std::vector<TileRect> tiles;
  tiles.reserve(dec->Tiles.size());
  const std::uint8_t* end = data + 12;
  for (const auto& t : dec->Tiles) {
    fuzzCheck(t.Payload.data() >= data && t.Payload.data() + t.Payload.size() <= data + size, "payload inside input");
    fuzzCheck(t.X + t.W <= dec->Header.FullW && t.Y + t.H <= dec->Header.FullH, "tile inside picture");
    end = t.Payload.data() + t.Payload.size();
    tiles.push_back(TileRect{t.X, t.Y, t.W, t.H, t.Codec, {t.Payload.begin(), t.Payload.end()}});
  }
  auto enc = EncodeFrameV3(dec->Header, tiles);
  fuzzCheck(enc.ok(), "decoded frame re-encodes");
  fuzzCheck(enc->size() == static_cast<std::size_t>(end - data), "re-encoded size");
  fuzzCheck(std::memcmp(enc->data(), data, enc->size()) == 0, "re-encoded bytes");
  const FrameHeader s = SummarizeV3Header(dec->Header, dec->Tiles);
  fuzzCheck(s.RectX + s.RectW <= s.FullW && s.RectY + s.RectH <= s.FullH, "summary region inside picture");
  return 0;
}
