#pragma once

// A relay with short time constants for its tests, and the URLs of its
// endpoints; hosts and viewers are testsupport::RelayClient.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/url.h"
#include "poll_until.h"
#include "protocol/control.h"
#include "relay/relay.h"
#include "relay_client.h"

namespace kavo::relay::testkit {

using namespace std::chrono_literals;
using protocol::ControlMessage;

using testsupport::PollUntil;
using testsupport::RelayClient;
inline constexpr core::Duration kWait = RelayClient::kWait;

inline ControlMessage Msg(std::string type, std::string viewer_id = "") {
  ControlMessage m;
  m.Type = std::move(type);
  m.ViewerID = std::move(viewer_id);
  return m;
}

inline ControlMessage Hello(const std::string& code) {
  ControlMessage h = Msg("hello");
  h.Code = code;
  return h;
}

// A relay on 127.0.0.1:0 with short time constants, plus URL helpers.
class RelayFixture : public ::testing::Test {
 protected:
  static RelayOptions FastOptions() {
    RelayOptions o;
    o.hello_timeout = 2s;
    o.write_timeout = 3s;
    o.join_burst = 1000;
    o.join_per_second = 1000;
    o.max_conns_per_ip = 10000;
    o.max_waiting = 1000;
    o.max_waiting_per_ip = 1000;
    return o;
  }
  void StartRelay(RelayOptions o = FastOptions()) {
    relay_ = std::make_unique<RelayServer>(std::move(o));
    auto port = relay_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    base_ = "ws://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    if (relay_) {
      relay_->Close();
    }
  }

  std::string HostURL(const std::string& code, const std::string& token, const net::Query& extra = {}) {
    net::Query q = extra;
    q["code"] = code;
    q["name"] = "Test PC";
    q["os"] = "linux";
    q["type"] = "native";
    q["token"] = token;
    return base_ + "/ws/host?" + net::EncodeQuery(q);
  }
  std::string ViewerURL(const std::string& code, const std::string& pin = "") {
    net::Query q;
    q["code"] = code;
    q["viewer"] = "query name";
    if (!pin.empty()) {
      q["pin"] = pin;
    }
    return base_ + "/ws/viewer?" + net::EncodeQuery(q);
  }

  // A registered host.
  std::unique_ptr<RelayClient> Host(const std::string& code, const std::string& token = "tok-a",
                                    const net::Query& extra = {}) {
    auto h = RelayClient::Dial(HostURL(code, token, extra));
    EXPECT_TRUE(h) << "host dial failed";
    if (h) {
      EXPECT_EQ(h->NextJSON().Type, "host_registered");
    }
    return h;
  }
  // A viewer that said hello and is waiting; its join request is in *req.
  std::unique_ptr<RelayClient> Viewer(RelayClient& host, const std::string& code, const std::string& name,
                                      ControlMessage* req = nullptr, const std::string& pin = "",
                                      const std::string& from_ip = "") {
    auto v = RelayClient::Dial(ViewerURL(code, pin), true, from_ip);
    EXPECT_TRUE(v) << "viewer dial failed";
    if (!v) {
      return nullptr;
    }
    ControlMessage hello = Msg("hello");
    hello.Code = code;
    hello.ViewerName = name;
    hello.Preset = "balanced";
    v->Send(hello);
    EXPECT_EQ(v->NextJSON().Type, "join_pending");
    ControlMessage r = host.WaitFor("join_request");
    EXPECT_EQ(r.Type, "join_request");
    if (req) {
      *req = r;
    }
    return v;
  }
  // A viewer that said hello and never reads (its pings go unanswered, its
  // socket fills up); the ID of its join request in *id.
  std::unique_ptr<RelayClient> SilentViewer(RelayClient& host, const std::string& code, std::string* id) {
    auto v = RelayClient::Dial(ViewerURL(code), /*read=*/false);
    EXPECT_TRUE(v) << "viewer dial failed";
    if (!v) {
      return nullptr;
    }
    v->Send(Hello(code));
    *id = host.WaitFor("join_request").ViewerID;
    return v;
  }
  // A viewer the host admitted in the mode; its ID in *id.
  std::unique_ptr<RelayClient> Admitted(RelayClient& host, const std::string& code, const std::string& name,
                                        std::string* id, const std::string& mode = "control") {
    ControlMessage req;
    auto v = Viewer(host, code, name, &req);
    if (!v) {
      return nullptr;
    }
    ControlMessage acc = Msg("session_accepted", req.ViewerID);
    acc.HostType = "native";
    acc.Mode = mode;
    host.Send(acc);
    EXPECT_EQ(v->NextJSON().Type, "session_accepted");
    *id = req.ViewerID;
    return v;
  }

  std::unique_ptr<RelayServer> relay_;
  std::string base_;
};

}  // namespace kavo::relay::testkit
