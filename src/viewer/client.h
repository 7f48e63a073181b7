#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "protocol/control.h"
#include "viewer/control.h"
#include "viewer/frame_pipeline.h"
#include "viewer/framebuffer.h"
#include "viewer/input_sender.h"
#include "viewer/session.h"
#include "viewer/session_types.h"
#include "viewer/transfers.h"

namespace kavo::viewer {

// One viewer session with a remote host, started once and used once.
// Destroying the client disconnects it and joins its threads.
//
// The client is the viewer's public face over its parts, each with one
// owner here: the Session (run loop, state, routes, ending), the
// ControlHandler (control messages), the FramePipeline (framebuffer,
// stale-frame rule) and the MouseCoalescer; the client joins frames to the
// session (acknowledgements, keyframe repair, counters) and turns input and
// transfers into messages. Public members may be called from any thread;
// callbacks run on the session's threads, never under a client lock.
class Client : private Session::Handler {
 public:
  static core::Result<std::unique_ptr<Client>> New(Config cfg, Callbacks cb);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start(const core::Context& parent);
  Stats GetStats() const { return session_.GetStats(); }
  // fn(width, height, dirtyFull, firstDirtyRow, dirtyRows, refinement, bgra)
  // runs under the framebuffer lock; false when there is no picture yet.
  using FramebufferFn = FramePipeline::UpdateFn;
  bool WithFramebufferUpdate(const FramebufferFn& fn) { return frames_.WithUpdate(fn); }
  core::Result<std::string> BuildDialURL() const { return session_.DialURL(); }
  // Set when the session thread has ended.
  const core::Event& Done() const { return session_.Done(); }
  void Disconnect() { session_.End(true); }

  // Input and transfers.
  void SendMouseMove(double x, double y);
  core::Status SendMouseButton(const std::string& button, bool down, double x, double y);
  core::Status SendMouseWheel(int amount);
  core::Status SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext);
  core::Status SendCombo(const std::vector<std::string>& keys);
  core::Status SendQuality(const std::string& name) { return session_.SendQuality(name); }
  core::Status SendRequestControl();
  core::Status SelectMonitor(int index);
  core::Status SendClipboard(const std::string& text);
  core::Status SendFile(const std::string& path);

  const Config& GetConfig() const { return cfg_; }

  // Entry points of the routes, exposed for the transports and tests.
  void handleBinaryFrame(std::span<const std::uint8_t> msg) { OnBinary(msg); }
  // Returns true for a final message.
  bool handleControlMessage(const protocol::ControlMessage& m, bool direct) { return control_.Handle(m, direct); }

  // Tuning of parallel tile decoding (tests and benchmarks).
  void setDecodeOptions(const DecodeOptions& o) { frames_.SetDecodeOptions(o); }

 private:
  Client(Config cfg, Callbacks cb);

  // Session::Handler, on the session's threads.
  void OnBinary(std::span<const std::uint8_t> msg) override;
  bool OnControl(const protocol::ControlMessage& m, bool direct) override { return control_.Handle(m, direct); }
  void OnTick() override;
  void RunInput(const core::Context& sess) override;

  // Declared in the order they depend on one another: the session refers
  // to the configuration and callbacks, the control handler to all of them.
  const Config cfg_;
  const Callbacks cb_;
  FramePipeline frames_;
  MouseCoalescer mouse_;
  Session session_;
  ControlHandler control_;
};

}  // namespace kavo::viewer
