#include "relay/overpaint.h"

#include <algorithm>

namespace kavo::relay {

namespace {

// Tiles of codec 3 are copies only where the viewer announced them; a relay
// never sees which viewer did, so it reads them in every frame.
constexpr protocol::FrameExtensions kAnyTiles{.CopyTiles = true};

// A copy of a rectangle onto itself: it changes nothing.
bool selfCopy(const protocol::TileRectView& t) {
  if (t.Codec != protocol::kCodecCopy) {
    return false;
  }
  const protocol::CopySource src = protocol::ReadCopySource(t.Payload);
  return src.X == t.X && src.Y == t.Y;
}

bool readsPicture(const protocol::TileRectView& t) { return t.Codec == protocol::kCodecCopy && !selfCopy(t); }

}  // namespace

std::optional<protocol::DecodedFrameV3> Overpaint::decode(std::span<const std::uint8_t> frame) const {
  if (frame.empty() || frame[0] != protocol::kMsgFrameV3) {
    return std::nullopt;
  }
  auto f = protocol::DecodeFrameV3(frame, kAnyTiles);
  if (!f || (fullW_ != 0 && (f->Header.FullW != fullW_ || f->Header.FullH != fullH_)) ||
      std::ranges::any_of(f->Tiles, readsPicture)) {
    return std::nullopt;
  }
  return std::move(*f);
}

bool Overpaint::Start(std::span<const std::uint8_t> newest) {
  auto f = decode(newest);
  if (!f) {
    stopped_ = true;
    return false;
  }
  fullW_ = f->Header.FullW;
  fullH_ = f->Header.FullH;
  for (const auto& t : f->Tiles) {
    if (!selfCopy(t)) {
      painted_.push_back(rectOf(t));
    }
  }
  return true;
}

Overpaint::Step Overpaint::Older(std::span<const std::uint8_t> frame) {
  Step step;
  auto f = stopped_ ? std::nullopt : decode(frame);
  if (!f) {
    stopped_ = step.stop = true;
    return step;
  }
  std::vector<protocol::TileRectView> kept;
  kept.reserve(f->Tiles.size());
  const protocol::TileRectView* smallest = nullptr;
  for (const auto& t : f->Tiles) {
    if (!selfCopy(t) && !covered(rectOf(t))) {
      kept.push_back(t);
    } else if (smallest == nullptr || t.Payload.size() < smallest->Payload.size()) {
      smallest = &t;
    }
  }
  // What this frame paints is painted for the frames older than it too;
  // the tiles taken out were painted over already.
  for (const auto& t : kept) {
    painted_.push_back(rectOf(t));
  }
  // Unchanged, or one tile that is already the smallest form it can take.
  if (kept.size() == f->Tiles.size() ||
      (kept.empty() && f->Tiles.size() == 1 && (!copy_tiles_ || selfCopy(*smallest)))) {
    return step;
  }
  std::vector<std::uint8_t> noop;
  if (kept.empty()) {
    protocol::TileRectView t = *smallest;
    if (copy_tiles_) {
      noop = protocol::CopyPayload({t.X, t.Y});
      t = {.X = t.X, .Y = t.Y, .W = 1, .H = 1, .Codec = protocol::kCodecCopy, .Payload = noop};
    }
    kept.push_back(t);
  }
  auto bytes = protocol::EncodeFrameV3(f->Header, kept, kAnyTiles);
  if (!bytes) {
    return step;  // cannot happen for tiles that decoded; the frame stays whole
  }
  step.removed = f->Tiles.size() - kept.size();
  step.trimmed = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  return step;
}

// Whether the union of the painted rectangles holds all of r: the edges of
// the rectangles that meet r cut it into cells, each of which must lie in
// one of them.
bool Overpaint::covered(const Rect& r) {
  hits_.clear();
  for (const Rect& p : painted_) {
    if (p.x0 <= r.x0 && p.y0 <= r.y0 && p.x1 >= r.x1 && p.y1 >= r.y1) {
      return true;
    }
    if (p.x0 < r.x1 && p.x1 > r.x0 && p.y0 < r.y1 && p.y1 > r.y0) {
      hits_.push_back({std::max(p.x0, r.x0), std::max(p.y0, r.y0), std::min(p.x1, r.x1), std::min(p.y1, r.y1)});
    }
  }
  if (hits_.size() < 2) {
    return false;
  }
  xs_.assign({r.x0, r.x1});
  ys_.assign({r.y0, r.y1});
  for (const Rect& h : hits_) {
    xs_.insert(xs_.end(), {h.x0, h.x1});
    ys_.insert(ys_.end(), {h.y0, h.y1});
  }
  for (auto* v : {&xs_, &ys_}) {
    std::ranges::sort(*v);
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  for (std::size_t i = 0; i + 1 < xs_.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys_.size(); ++j) {
      const std::uint32_t cx = xs_[i], cy = ys_[j];
      if (!std::ranges::any_of(hits_,
                               [&](const Rect& h) { return h.x0 <= cx && cx < h.x1 && h.y0 <= cy && cy < h.y1; })) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace kavo::relay
