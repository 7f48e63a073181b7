#include "viewer/client.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "kavo/build_config.h"
#include "platform/process.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace kavo::viewer {

namespace {

using namespace std::chrono_literals;

// A keyframe request after a missed frame is repeated after this long (or
// four round trips, whichever is longer) while the keyframe is still owed:
// the host and the relay space keyframes 250 ms apart per viewer, and a
// request inside that spacing may be dropped on the way.
constexpr auto kRepairRetry = 1s;

}  // namespace

Client::Client(Config cfg, Callbacks cb)
    : cfg_(std::move(cfg)), cb_(std::move(cb)), session_(cfg_, cb_), control_(cfg_, cb_, session_, frames_) {
  frames_.SetMaxPixels(cfg_.MaxPicturePixels);
}

core::Result<std::unique_ptr<Client>> Client::New(Config cfg, Callbacks cb) {
  auto code = protocol::NormalizeCode(cfg.Code);
  if (!code) {
    return code.error();
  }
  cfg.Code = *code;
  std::string base(core::TrimSpace(cfg.RelayWSBase));
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (base.empty()) {
    base = std::string("wss://") + build::kDefaultRelayHost;
  }
  cfg.RelayWSBase = base;
  if (core::TrimSpace(cfg.ViewerName).empty()) {
    cfg.ViewerName = platform::HostName();
    if (cfg.ViewerName.empty()) {
      cfg.ViewerName = "Kavo Native";
    }
  }
  cfg.InitialPreset = protocol::ResolvePreset(cfg.InitialPreset).Name;
  if (cfg.MaxPicturePixels == 0) {
    cfg.MaxPicturePixels = kDefaultMaxPicturePixels;
  }
  return std::unique_ptr<Client>(new Client(std::move(cfg), std::move(cb)));
}

// The session's threads call back into the client: they are joined before
// any part goes.
Client::~Client() { session_.Join(); }

void Client::Start(const core::Context& parent) { session_.Start(parent, *this); }

// ---- frames ----

void Client::OnBinary(std::span<const std::uint8_t> msg) {
  const core::Clock::time_point received = core::Clock::now();
  auto out = frames_.Apply(msg);
  if (!out) {
    return;
  }
  if (out->Fatal) {
    core::Logf("[viewer] frame refused: {}", *out->Fatal);
    session_.SetState(State::kError, "Remote picture cannot be shown", out->Fatal->Message());
    session_.End(true);
    return;
  }
  bool acked = false;
  if (out->Ack) {
    acked = session_.SendBinary(protocol::EncodeFrameAck(out->Seq)).ok();
  }
  if (out->RequestKeyframe) {
    session_.RequestKeyframe();
  }
  if (out->Count) {
    const double decodeMs = std::chrono::duration<double, std::milli>(core::Clock::now() - received).count();
    session_.CountFrame(out->Header, acked, msg.size(), decodeMs, out->CopyTiles);
    if (cb_.OnFrame) {
      cb_.OnFrame(out->Header);
    }
  }
}

void Client::OnTick() {
  const auto rtt = session_.Update([](Stats& st) -> std::optional<std::int64_t> {
    if (st.State != State::kConnected) {
      return std::nullopt;
    }
    return st.RTTMs;
  });
  if (!rtt) {
    return;
  }
  // A lost request is repeated; on a slow link the keyframe may still be on
  // its way, and the round trip (measured through the same queues) says how
  // long that can take.
  const core::Duration retry =
      std::max<core::Duration>(kRepairRetry, std::chrono::milliseconds(4 * std::max<std::int64_t>(*rtt, 0)));
  if (frames_.RepairDue(core::Clock::now(), retry)) {
    session_.RequestKeyframe();
  }
}

void Client::RunInput(const core::Context& sess) {
  mouse_.Run(sess, MouseCoalescer::Sink{[this] { return session_.CanSendControl(); },
                                        [this] { return session_.Update([](Stats& st) { return st.Route; }); },
                                        [this](double x, double y) { session_.SendMouseMove(x, y); }});
}

// ---- input and transfers ----

void Client::SendMouseMove(double x, double y) {
  if (session_.CanSendControl()) {
    mouse_.Offer(x, y);
  }
}

core::Status Client::SendMouseButton(const std::string& button, bool down, double x, double y) {
  if (!session_.CanSendControl()) {
    return core::Ok();
  }
  mouse_.Forget();
  protocol::ControlMessage m;
  m.Type = down ? protocol::msg::kMouseDown : protocol::msg::kMouseUp;
  m.Button = button;
  m.X = ClampUnit(x);
  m.Y = ClampUnit(y);
  return session_.SendJSON(m);
}

core::Status Client::SendMouseWheel(int amount) {
  if (!session_.CanSendControl() || amount == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kMouseWheel;
  m.DeltaY = static_cast<double>(amount);
  return session_.SendJSON(m);
}

core::Status Client::SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) {
  if (!session_.CanSendControl() || vk == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kKeyEvent;
  m.Action = down ? "down" : "up";
  m.VK = vk;
  m.Scan = scan;
  m.Ext = ext;
  return session_.SendJSON(m);
}

core::Status Client::SendCombo(const std::vector<std::string>& keys) {
  if (!session_.CanSendControl() || keys.empty()) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kCombo;
  m.Keys = keys;
  return session_.SendJSON(m);
}

core::Status Client::SendRequestControl() {
  if (!session_.Connected()) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kRequestControl;
  return session_.SendJSON(m);
}

core::Status Client::SelectMonitor(int index) {
  if (!session_.CanSendControl()) {
    return core::Error("view-only session: monitor switch disabled");
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kSelectMonitor;
  m.Monitor = index;
  return session_.SendJSON(m);
}

core::Status Client::SendClipboard(const std::string& text) {
  if (!session_.CanSendControl()) {
    return core::Error("view-only session: clipboard push disabled");
  }
  auto m = ClipboardMessage(text);
  return m ? session_.SendJSON(*m) : core::Status(m.error());
}

core::Status Client::SendFile(const std::string& path) {
  if (!session_.CanSendControl()) {
    return core::Error("view-only session: file transfer disabled");
  }
  auto m = FileDropMessage(path);
  return m ? session_.SendJSON(*m) : core::Status(m.error());
}

}  // namespace kavo::viewer
