// The Linux viewer side of the cross-platform stage: watches a host, checks
// that a pixel has the expected colour, clicks at a position and presses a
// key, then waits until a log file shows that the key arrived.
//
//   control_probe WS_BASE CODE X Y RRGGBB LOGFILE      (X, Y in screen pixels)

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "viewer/client.h"

namespace {

using namespace std::chrono_literals;
using kavo::core::Clock;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: control_probe WS_BASE CODE X Y RRGGBB LOGFILE\n");
    return 2;
  }
  const int x = std::stoi(argv[3]), y = std::stoi(argv[4]);
  const unsigned want = std::stoul(argv[5], nullptr, 16);
  const std::string log = argv[6];
  kavo::viewer::Config cfg;
  cfg.RelayWSBase = argv[1];
  cfg.Code = argv[2];
  cfg.ViewerName = "probe";
  auto c = kavo::viewer::Client::New(cfg, {});
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
    return 1;
  }
  auto ctx = kavo::core::Context::WithCancel(kavo::core::Context::Background());
  (*c)->Start(ctx);
  int fw = 0, fh = 0;
  std::array<int, 3> rgb{};
  const bool seen = waitUntil(
      [&] {
        (*c)->WithFramebufferUpdate([&](int w, int h, bool, int, int, bool, std::span<const std::uint8_t> px) {
          fw = w;
          fh = h;
          if (x < w && y < h) {
            const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            rgb = {p[2], p[1], p[0]};
          }
        });
        const int wr = (want >> 16) & 255, wg = (want >> 8) & 255, wb = want & 255;
        return std::abs(rgb[0] - wr) <= 12 && std::abs(rgb[1] - wg) <= 12 && std::abs(rgb[2] - wb) <= 12;
      },
      20000ms);
  std::printf("framebuffer %dx%d, pixel (%d,%d) = %02x%02x%02x\n", fw, fh, x, y, rgb[0], rgb[1], rgb[2]);
  if (!seen || fw <= 0 || fh <= 0) {
    std::fprintf(stderr, "the target never appeared in the picture\n");
    return 1;
  }
  const double nx = static_cast<double>(x) / (fw - 1), ny = static_cast<double>(y) / (fh - 1);
  bool ok = (*c)->SendMouseButton("left", true, nx, ny).ok() && (*c)->SendMouseButton("left", false, nx, ny).ok();
  // The key goes to the window the click activated.
  const bool clicked = ok && waitUntil([&] { return readFile(log).find("click") != std::string::npos; }, 15000ms);
  ok = clicked && (*c)->SendRawKey(true, 0x4B, 0, false).ok() && (*c)->SendRawKey(false, 0x4B, 0, false).ok();
  const bool keyed = ok && waitUntil([&] { return readFile(log).find("key 75") != std::string::npos; }, 15000ms);
  (*c)->Disconnect();
  ctx.Cancel();
  std::printf("click %s, key %s\n", clicked ? "arrived" : "missing", keyed ? "arrived" : "missing");
  return clicked && keyed ? 0 : 1;
}
