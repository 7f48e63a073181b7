#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "net/ws.h"
#include "protocol/route.h"
#include "viewer/rtc_peer.h"

namespace kavo::viewer {

// A WebSocket connection as a route (the relay connection, or the direct LAN
// connection): every send is one blocking write with the route's time-out.
// Thread-safe, as the connection is.
class WsRoute : public protocol::Route {
 public:
  WsRoute(net::WsConnPtr conn, protocol::RouteKind kind, core::Duration writeTimeout)
      : conn_(std::move(conn)), kind_(kind), writeTimeout_(writeTimeout) {}
  protocol::RouteKind Kind() const override { return kind_; }
  std::string Label() const override;
  bool Open() const override { return !conn_->Closed(); }
  core::Status SendText(std::string text) override { return conn_->WriteText(text, writeTimeout_); }
  core::Status SendBinary(protocol::SharedBytes data) override { return conn_->WriteBinary(*data, writeTimeout_); }
  void Close() override { conn_->Close(); }
  const net::WsConnPtr& Conn() const { return conn_; }

 private:
  net::WsConnPtr conn_;
  protocol::RouteKind kind_;
  core::Duration writeTimeout_;
};

// The viewer's WebRTC peer as a route, under the label the upgrade reported
// ("P2P-LAN" or "P2P-UDP").
class RTCPeerRoute : public protocol::Route {
 public:
  RTCPeerRoute(std::shared_ptr<RTCPeer> peer, std::string label) : peer_(std::move(peer)), label_(std::move(label)) {}
  protocol::RouteKind Kind() const override { return protocol::RouteKind::kRTC; }
  std::string Label() const override { return label_; }
  bool Open() const override { return peer_->Ready() && !peer_->Closed(); }
  core::Status SendText(std::string text) override;
  core::Status SendBinary(protocol::SharedBytes data) override;
  void Close() override { peer_->Close(); }
  RTCPeer& Peer() const { return *peer_; }

 private:
  std::shared_ptr<RTCPeer> peer_;
  std::string label_;
};

}  // namespace kavo::viewer
