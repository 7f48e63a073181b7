/*
 * Holds the routes to one peer in an array indexed by kind and sends over the best open one. The
 * order of RouteKind is the order of preference, so a scan from index 0 meets the best first. Best
 * and Send copy the array under the lock and call the routes after releasing it; the copied
 * pointers keep a route alive even if it is taken out meanwhile.
 */
#include "protocol/route.h"

#include "protocol/session.h"

namespace kavo::protocol {
namespace {

std::size_t slot(RouteKind k) { return static_cast<std::size_t>(k); }

}  // namespace

SharedBytes ShareBytes(std::span<const std::uint8_t> data) {
  return std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
}

RoutePtr RouteSet::Set(RoutePtr r) {
  std::lock_guard lock(mu_);
  // r must not be null, since its kind picks the slot. The replaced route is not closed here.
  RoutePtr& s = slots_[slot(r->Kind())];
  std::swap(s, r);
  return r;
}

RoutePtr RouteSet::Take(RouteKind kind, const RoutePtr& r) {
  std::lock_guard lock(mu_);
  RoutePtr& s = slots_[slot(kind)];
  // A route that was already replaced cannot remove its successor.
  if (r && s != r) {
    return nullptr;
  }
  return std::exchange(s, nullptr);
}

std::vector<RoutePtr> RouteSet::TakeAll() {
  std::vector<RoutePtr> out;
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    if (s) {
      out.push_back(std::exchange(s, nullptr));
    }
  }
  return out;
}

RoutePtr RouteSet::Get(RouteKind kind) const {
  std::lock_guard lock(mu_);
  return slots_[slot(kind)];
}

RoutePtr RouteSet::Best(RouteKind worst) const {
  std::array<RoutePtr, kRouteKinds> copy;
  {
    std::lock_guard lock(mu_);
    copy = slots_;
  }
  for (std::size_t i = 0; i <= slot(worst); ++i) {
    if (copy[i] && copy[i]->Open()) {
      return copy[i];
    }
  }
  return nullptr;
}

std::string RouteSet::Label() const {
  RoutePtr r = Best();
  return r ? r->Label() : std::string(kRouteRelay);
}

core::Status RouteSet::Send(const std::function<core::Status(Route&)>& send, RouteKind worst) {
  std::array<RoutePtr, kRouteKinds> copy;
  {
    std::lock_guard lock(mu_);
    copy = slots_;
  }
  std::optional<core::Error> lastErr;
  for (std::size_t i = 0; i <= slot(worst); ++i) {
    const RoutePtr& r = copy[i];
    if (!r || !r->Open()) {
      continue;
    }
    core::Status st = send(*r);
    if (st) {
      return st;
    }
    lastErr = st.error();
    if (r->Kind() == RouteKind::kLAN) {
      r->Close();
      // Passing r spares a newer LAN route installed during the send.
      Take(RouteKind::kLAN, r);
    }
  }
  if (lastErr) {
    return *lastErr;
  }
  return none_;
}

std::string PreferredRouteLabel(const std::vector<std::string>& labels) {
  std::string route(kRouteRelay);
  for (const auto& l : labels) {
    if (l == kRouteP2PLAN) {
      return l;
    }
    // LAN replaces only RELAY, so LAN and P2P-UDP give P2P-UDP in either order.
    if (l == kRouteLAN) {
      if (route == kRouteRelay) {
        route = l;
      }
    } else if (l != kRouteRelay && (route == kRouteRelay || route == kRouteLAN)) {
      route = l;
    }
  }
  return route;
}

}  // namespace kavo::protocol
