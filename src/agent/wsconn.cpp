/*
 * Adapts a net::WsConnPtr to the WsTarget interface by forwarding each call unchanged, so the
 * writer depends on the interface alone.
 */
#include "agent/wsconn.h"

namespace kavo::agent {
namespace {

class WsConnTarget : public WsTarget {
 public:
  explicit WsConnTarget(net::WsConnPtr c) : c_(std::move(c)) {}
  core::Status WriteText(std::string_view text, core::Duration timeout) override {
    return c_->WriteText(text, timeout);
  }
  core::Status WriteBinary(std::span<const std::uint8_t> data, core::Duration timeout) override {
    return c_->WriteBinary(data, timeout);
  }
  void Close() override { c_->Close(); }

 private:
  net::WsConnPtr c_;
};

}  // namespace

// The adapter class is local to this source, so callers hold it only as a WsTarget.
std::shared_ptr<WsTarget> NewWsConnTarget(net::WsConnPtr conn) {
  return std::make_shared<WsConnTarget>(std::move(conn));
}

}  // namespace kavo::agent
