#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "protocol/control.h"
#include "relay/hub.h"

using namespace kavo;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

// A connection that takes every message and forgets it.
class NullPeer final : public relay::Peer {
 public:
  relay::PushResult Send(relay::OutMsg) override { return relay::PushResult::kQueued; }
  void CloseAfterFlush(std::uint16_t, std::string) override {}
  void Abort(std::uint16_t, std::string) override {}
  void SetReadLimit(std::size_t) override {}
  bool Backlogged() const override { return false; }
};

constexpr std::size_t kHostLimit = 1u << 16;

}  // namespace

// First byte: which side speaks and in what state; the rest is the text.
// What the relay passes on to a host stays within the host's limit, carries
// the sender's ID, and reads back as the type the relay decided on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool admitted = (mode & 1) != 0;
  const auto verdict = relay::InspectViewerText(text, "0123abcd", admitted, kHostLimit);
  if (verdict.forward) {
    check(verdict.text.size() <= kHostLimit, "forwarded text within the host's limit");
    check(verdict.text.size() <= text.size() + 64, "forwarding never amplifies");
    auto back = protocol::ParseControlMessage(verdict.text);
    if (back.ok()) {
      check(back->ViewerID == "0123abcd", "forwarded text names the sender");
      check(back->Type == verdict.type, "the host reads the type the relay checked");
    }
    check(admitted || verdict.type == "ping" || verdict.type == "end_session",
          "only admission traffic before admission");
    check(verdict.type != "join_request" && verdict.type != "host_registered" && verdict.type != "hello" &&
              verdict.type != "viewer_disconnected",
          "relay messages never come from a viewer");
  }

  // The bounded parser agrees with the full one on what it accepts.
  auto bounded = protocol::ParseControlMessage(text, relay::HostTextLimits(kHostLimit));
  if (bounded.ok()) {
    auto full = protocol::ParseControlMessage(text);
    check(full.ok() && *full == *bounded, "bounded parse agrees with the full parse");
  }

  // The hub survives the text from either side, in any state.
  static relay::Hub hub(relay::HubSettings{.join_burst = 1e12, .join_per_second = 1e12});
  static auto hostPeer = std::make_shared<NullPeer>();
  static auto host = hub.RegisterHost(relay::HostHello{.code = "123456", .token = "t", .ip = "h"}, hostPeer);
  if (!host) return 0;
  auto viewer = hub.JoinViewer(relay::ViewerHello{.code = "123456", .pin = (mode & 2) ? "1" : "", .ip = "v"},
                               std::make_shared<NullPeer>());
  if (viewer) {
    if ((mode & 4) != 0) hub.HostText(host, text);
    hub.ViewerText(viewer, text);
    hub.ViewerClosed(viewer);
  }
  return 0;
}
