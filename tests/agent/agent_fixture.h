/*
 * Gives the agent tests their tools: access to the agent's internals, a relay connection that
 * records what is written, a log recorder, and two ways to hold an agent. AgentHarness runs no
 * relay loop; it attaches a RecordingRelay, marks the agent registered, and lets a test feed in
 * messages and read the replies. RunningAgent instead runs the real loop on a thread and stops it
 * when destroyed. Agent writes go through a QueuedWriter, so tests wait for a message with
 * waitType rather than expect it at once.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/wsconn.h"
#include "core/log.h"
#include "host_config.h"
#include "platform/fake.h"
#include "poll_until.h"
#include "protocol/control.h"

namespace kavo::agent {

using namespace std::chrono_literals;

// Reaches the agent's internals from tests.
class AgentTestPeer {
 public:
  // Wraps the target in a QueuedWriter of the relay kind with a 6 s limit, so that tests go
  // through the same queue type as the agent's other writers.
  static void attachRelay(HostAgent& a, std::shared_ptr<WsTarget> t) {
    a.relay_->Attach(std::make_shared<QueuedWriter>(std::move(t), 6s, protocol::RouteKind::kRelay));
  }
  static void dispatch(HostAgent& a, const protocol::ControlMessage& m) { a.handleControlMessage(m); }
  static void binary(HostAgent& a, const std::string& viewerID, std::vector<std::uint8_t> data) {
    a.handleBinaryMessageFrom(viewerID, data);
  }
  // Cuts the current relay connection as a network failure would.
  static void dropRelay(HostAgent& a) { a.relay_->Close(); }
  static core::Result<std::string> dialURL(const HostAgent& a) { return a.buildDialURL(); }
  static bool forceKeyframe(const HostAgent& a) {
    // The flag is read under the agent's own mutex, since the agent may change it from another
    // thread.
    std::lock_guard lock(a.mu_);
    return a.forceKeyframe_;
  }
  static void clearForceKeyframe(HostAgent& a) { a.ClearForceKeyframe(); }
  static void setDirect(HostAgent& a, const std::string& id, std::shared_ptr<QueuedWriter> w) {
    // The viewer must have been admitted before: its session is used without a test for null,
    // unlike in rtcRoute.
    a.session(id)->Routes().Set(std::move(w));
  }
  static core::Chan<core::Unit>& wakeCapture(HostAgent& a) { return a.wakeCapture_; }
  // The viewer's WebRTC route, ready or not; none without a peer.
  static protocol::RoutePtr rtcRoute(HostAgent& a, const std::string& id) {
    auto s = a.session(id);
    return s ? s->Routes().Get(protocol::RouteKind::kRTC) : nullptr;
  }
  static StreamHost::PassState passState(HostAgent& a) { return a.ReadPassState(); }
  static AckPacer& pacer(HostAgent& a) { return a.pacer_; }
  static std::string currentRoute(HostAgent& a) { return a.CurrentRoute(); }
  static core::Status sendVideo(HostAgent& a, std::vector<std::uint8_t> pkt, std::uint32_t seq) {
    // The packet is moved into a shared constant buffer, the form SendBinaryVideo takes, so the
    // caller's vector is used up.
    return a.SendBinaryVideo(std::make_shared<const std::vector<std::uint8_t>>(std::move(pkt)), seq);
  }
  static std::pair<std::vector<protocol::MonitorInfo>, int> monitorList(const HostAgent& a) { return a.monitorList(); }
  static void setCode(HostAgent& a, std::string code) {
    std::lock_guard lock(a.mu_);
    a.code_ = std::move(code);
  }
  // The direct LAN listener, as Run starts it; stopped when ctx ends.
  static void startLAN(HostAgent& a, const core::Context& ctx) { a.startLANServer(ctx); }
  static void stopLAN(HostAgent& a) { a.stopLANServer(); }
  // Closes a viewer's direct LAN writer, as a failed write would.
  static void closeLAN(HostAgent& a, const std::string& id) {
    if (auto r = a.session(id)->Routes().Get(protocol::RouteKind::kLAN)) r->Close();
  }
  // Goes through the normal message handler, so the agent reaches the registered state along the
  // same path as with a relay's message.
  static void setConnected(HostAgent& a) {
    protocol::ControlMessage m;
    m.Type = "host_registered";
    a.handleControlMessage(m);
  }
};

// The relay side of the connection: records every text the agent writes.
class RecordingRelay : public WsTarget {
 public:
  core::Status WriteText(std::string_view text, core::Duration) override {
    // Parsed before the lock is taken. A text that does not parse is left out of the record, yet
    // the write still reports success.
    auto m = protocol::ParseControlMessage(text);
    std::lock_guard lock(mu_);
    if (m) {
      msgs_.push_back(*m);
    }
    return core::Ok();
  }
  core::Status WriteBinary(std::span<const std::uint8_t> data, core::Duration) override {
    std::lock_guard lock(mu_);
    binaries_.emplace_back(data.begin(), data.end());
    return core::Ok();
  }
  // Does nothing, so the recorded messages stay readable after the agent has closed its writer.
  void Close() override {}

  std::vector<protocol::ControlMessage> all() {
    std::lock_guard lock(mu_);
    // Returns a copy, which a test can walk through while the agent's writer goes on adding
    // messages.
    return msgs_;
  }
  std::vector<protocol::ControlMessage> ofType(std::string_view type) {
    std::vector<protocol::ControlMessage> out;
    // The lock is taken inside all(); holding mu_ here as well would deadlock, as the mutex is not
    // recursive.
    for (auto& m : all()) {
      if (m.Type == type) out.push_back(m);
    }
    return out;
  }
  // Waits until n messages of the type have arrived; returns them.
  std::vector<protocol::ControlMessage> waitType(std::string_view type, std::size_t n = 1,
                                                 core::Duration timeout = 5s) {
    // The result of the wait is ignored on purpose of the signature: after a time-out the caller
    // gets whatever has arrived, so tests assert the size. With n = 3 and two messages sent, it
    // returns two after 5 s.
    testsupport::PollUntil([&] { return ofType(type).size() >= n; }, timeout);
    return ofType(type);
  }
  std::size_t binaryCount() {
    std::lock_guard lock(mu_);
    return binaries_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    // Only the texts are dropped; binaryCount goes on counting from the start of the test.
    msgs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<protocol::ControlMessage> msgs_;
  std::vector<std::vector<std::uint8_t>> binaries_;
};

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor must put the earlier sink back
    // before the members go. Captures have to end in reverse order of their start for the same
    // reason.
    prev_ = core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink(prev_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) {
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  core::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The matched flag stands for the relay's verdict on the PIN and is set apart from the PIN itself,
// so a test can combine the two freely.
inline protocol::ControlMessage joinRequest(std::string id, std::string name, std::string pin = "",
                                            bool matched = false) {
  protocol::ControlMessage m;
  m.Type = "join_request";
  m.ViewerID = std::move(id);
  m.ViewerName = std::move(name);
  m.Pin = std::move(pin);
  m.PinMatched = matched;
  return m;
}

inline protocol::ControlMessage fromViewer(std::string type, std::string id) {
  protocol::ControlMessage m;
  m.Type = std::move(type);
  m.ViewerID = std::move(id);
  return m;
}

using testsupport::AutoAcceptHost;
using testsupport::PollUntil;

// An agent on the fake platform whose relay connection is a RecordingRelay.
struct AgentHarness {
  platform::fake::FakePlatform fake;
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  std::shared_ptr<HostAgent> agent;

  explicit AgentHarness(Config cfg = {}) {
    // The address only has to be valid: the harness does not call Run, so nothing here dials it.
    if (cfg.ServerWSURL.empty()) cfg.ServerWSURL = "ws://127.0.0.1:9/ws/host";
    if (cfg.Name.empty()) cfg.Name = "PC";
    auto a = HostAgent::New(fake.Platform(), std::move(cfg));
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    agent = *a;
    // Attached before the agent is marked registered, so that whatever the agent sends from then
    // on lands in the record.
    AgentTestPeer::attachRelay(*agent, relay);
    AgentTestPeer::setConnected(*agent);
  }
  void dispatch(const protocol::ControlMessage& m) { AgentTestPeer::dispatch(*agent, m); }
  // Admits a viewer with auto-accept semantics through a matched PIN.
  std::vector<std::string> viewerModes() {
    // Gives strings such as "vB=control" in the order of the snapshot, so one comparison checks
    // members, modes and order.
    std::vector<std::string> out;
    for (auto& v : agent->GetSnapshot().ActiveViewers) out.push_back(v.ViewerID + "=" + v.Mode);
    return out;
  }
};

// An agent running its relay loop on a thread of its own.
struct RunningAgent {
  platform::fake::FakePlatform fake;
  std::shared_ptr<HostAgent> agent;
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::thread runner;
  std::atomic<bool> done{false};

  explicit RunningAgent(Config cfg, std::function<void(HostAgent&)> before = {},
                        std::shared_ptr<platform::Clipboard> clipboard = nullptr) {
    auto plat = fake.Platform();
    if (clipboard) plat.Clipboard = std::move(clipboard);
    auto a = HostAgent::New(plat, std::move(cfg));
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    agent = *a;
    // The hook runs before the thread starts and can therefore set up the agent without racing its
    // loop.
    if (before) before(*agent);
    // The thread uses this object's members, so the object must stay in place until stop has
    // joined it.
    runner = std::thread([this] {
      (void)agent->Run(ctx);
      // Set after Run has returned, which lets a test see that the loop ended without joining the
      // thread.
      done = true;
    });
  }
  ~RunningAgent() { stop(); }
  void stop() {
    // Cancelling comes first, since the join waits for Run to return. The joinable test makes a
    // second call harmless, as when the destructor follows a stop made by the test.
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  bool waitStatus(std::string_view status, core::Duration timeout = 10s) {
    return PollUntil([&] { return agent->GetSnapshot().Status == status; }, timeout);
  }
};

}  // namespace kavo::agent
