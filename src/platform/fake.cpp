#include "platform/fake.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavo::platform::fake {

FakeCapturer::FakeCapturer() { SetMonitors({MonitorInfo{0, "", 0, 0, 640, 360, true}}); }

// Keeps pictures_ parallel to monitors_, which the index checks elsewhere rely on. The active
// index is left alone; readers clamp it to the new list.
void FakeCapturer::SetMonitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  pictures_.clear();
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    monitors_[i].Index = static_cast<std::int64_t>(i);
    monitors_[i].Name = fmt::format("Display {}", i + 1);
    // Negative sizes count as zero and give an empty picture; CaptureBGRA later refuses such a
    // monitor.
    std::vector<std::uint8_t> pic(static_cast<std::size_t>(std::max<std::int64_t>(monitors_[i].Width, 0) *
                                                           std::max<std::int64_t>(monitors_[i].Height, 0) * 4));
    // The vector starts zeroed, so setting each fourth byte, alpha, gives opaque black.
    for (std::size_t p = 3; p < pic.size(); p += 4) pic[p] = 255;
    pictures_.push_back(std::move(pic));
  }
}

// A bad index or size is silently ignored and leaves the old picture in place. The length must
// match exactly, 921600 bytes for 640 x 360, because captures copy or scale by the monitor's
// dimensions.
void FakeCapturer::SetPicture(std::int64_t monitor, std::int64_t width, std::int64_t height,
                              std::vector<std::uint8_t> bgra) {
  std::lock_guard lock(mu_);
  if (monitor < 0 || static_cast<std::size_t>(monitor) >= monitors_.size()) return;
  if (width <= 0 || height <= 0 || static_cast<std::int64_t>(bgra.size()) != width * height * 4) return;
  monitors_[static_cast<std::size_t>(monitor)].Width = width;
  monitors_[static_cast<std::size_t>(monitor)].Height = height;
  pictures_[static_cast<std::size_t>(monitor)] = std::move(bgra);
  damageLocked(monitor, {0, 0, width, height});
}

void FakeCapturer::Fill(std::int64_t monitor, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::lock_guard lock(mu_);
  if (monitor < 0 || static_cast<std::size_t>(monitor) >= pictures_.size()) return;
  auto& pic = pictures_[static_cast<std::size_t>(monitor)];
  for (std::size_t p = 0; p + 3 < pic.size(); p += 4) {
    pic[p] = b;
    pic[p + 1] = g;
    pic[p + 2] = r;
    pic[p + 3] = 255;
  }
  const auto& mon = monitors_[static_cast<std::size_t>(monitor)];
  damageLocked(monitor, {0, 0, mon.Width, mon.Height});
}

void FakeCapturer::PaintRect(std::int64_t monitor, PixelRect rect, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                             bool reportDamage) {
  std::lock_guard lock(mu_);
  if (monitor < 0 || static_cast<std::size_t>(monitor) >= pictures_.size()) return;
  const auto& mon = monitors_[static_cast<std::size_t>(monitor)];
  const std::int64_t x0 = std::max<std::int64_t>(0, rect.X), y0 = std::max<std::int64_t>(0, rect.Y);
  // On a 640 x 360 monitor, a rectangle at (-10, 5) of 30 x 20 is clipped to x 0 to 20 and y 5 to
  // 25, and the damage reported is {0, 5, 20, 20}.
  const std::int64_t x1 = std::min(mon.Width, rect.X + rect.Width), y1 = std::min(mon.Height, rect.Y + rect.Height);
  if (x0 >= x1 || y0 >= y1) return;
  auto& pic = pictures_[static_cast<std::size_t>(monitor)];
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* p = &pic[static_cast<std::size_t>((y * mon.Width + x) * 4)];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  if (reportDamage) {
    damageLocked(monitor, {x0, y0, x1 - x0, y1 - y0});
  }
}

// The caller must hold mu_. Changes to an inactive monitor are dropped, since TakeDamage reports
// Full after a switch anyway. Damage is queued even while EnableDamage is off.
void FakeCapturer::damageLocked(std::int64_t monitor, PixelRect rect) {
  if (monitor != ClampMonitorIndex(active_, monitors_.size())) return;
  // The rectangle goes in before the wake-up, and both happen under mu_, so a woken waiter finds
  // it.
  damage_.Rects.push_back(rect);
  damageWake_.TrySend(core::Unit{});
}

void FakeCapturer::EnableDamage(bool on) {
  std::lock_guard lock(mu_);
  damageOn_ = on;
}

std::vector<PixelRect> FakeCapturer::LastDamagedRegions() const {
  std::lock_guard lock(mu_);
  return lastRegions_;
}

// The switch only decides what this returns; a pointer obtained earlier keeps working after damage
// is turned off.
DamageSource* FakeCapturer::AsDamageSource() {
  std::lock_guard lock(mu_);
  return damageOn_ ? this : nullptr;
}

// Hands over the queued damage and starts afresh. The pending wake-up is drained under the same
// lock, so the next wait is not woken by damage already taken.
Damage FakeCapturer::TakeDamage() {
  std::lock_guard lock(mu_);
  Damage out = std::move(damage_);
  damage_ = Damage{};
  const std::int64_t idx = ClampMonitorIndex(active_, monitors_.size());
  // damageMonitor_ is the monitor of the previous take and starts at -1, so the first take on
  // monitor 0 is Full, as is one after the active index moved.
  out.Full = out.Full || idx != damageMonitor_;
  damageMonitor_ = idx;
  (void)damageWake_.TryRecv();
  return out;
}

// Returns true only if damage is queued. The lock is released before blocking, because the methods
// that add damage need it.
bool FakeCapturer::WaitForDamage(const core::Context& ctx, core::Duration timeout) {
  {
    std::lock_guard lock(mu_);
    if (!damage_.Empty()) return true;
  }
  core::Unit u;
  (void)damageWake_.Recv(u, ctx, timeout);
  // The result of Recv does not matter: after a wake-up, timeout or cancellation, the queue alone
  // decides the answer.
  std::lock_guard lock(mu_);
  if (!damage_.Empty()) {
    damageWake_.TrySend(core::Unit{});  // stays pending until TakeDamage
    return true;
  }
  return false;
}

// Adds no damage, so the woken wait returns false unless some was already queued. With nobody
// waiting, the wake-up stays and ends the next blocking wait early.
void FakeCapturer::InterruptDamageWait() { damageWake_.TrySend(core::Unit{}); }

namespace {

// A packed frame of size t over out.
BGRAFrame packedFrame(const std::vector<std::uint8_t>& out, Size2 t) {
  BGRAFrame f;
  f.Pix = std::span<const std::uint8_t>(out.data(), out.size());
  f.Width = t.Width;
  f.Height = t.Height;
  f.Stride = 4 * t.Width;
  return f;
}

}  // namespace

core::Result<BGRAFrame> FakeCapturer::CaptureDamagedBGRA(std::int64_t maxWidth, bool smooth,
                                                         std::span<const PixelRect> regions) {
  {
    std::lock_guard lock(mu_);
    lastRegions_.assign(regions.begin(), regions.end());
    if (phasesOn_ && !smooth && !err_ && !monitors_.empty()) {
      active_ = ClampMonitorIndex(active_, monitors_.size());
      const auto& mon = monitors_[static_cast<std::size_t>(active_)];
      const auto& pic = pictures_[static_cast<std::size_t>(active_)];
      const Size2 t = TargetSize(mon.Width, mon.Height, maxWidth);
      if (t.Width != mon.Width || t.Height != mon.Height) {
        ++captures_;
        lastReq_ = {maxWidth, smooth};
        const auto n = static_cast<std::size_t>(t.Width * t.Height * 4);
        if (keptSize_ == t && kept_.size() == n && keptSrc_.size() == pic.size() && keptMonitor_ == active_) {
          phaser_.Remember(keptSrc_.data(), mon.Width * 4, regions);
          keptSrc_ = pic;
          std::vector<PixelRect> written;
          phaser_.Update(keptSrc_.data(), mon.Width * 4, kept_.data(), regions, written);
        } else {
          keptSrc_ = pic;
          keptMonitor_ = active_;
          keptSize_ = t;
          kept_.resize(n);
          phaser_.Resize(mon.Width, mon.Height, t.Width, t.Height);
          phaser_.ScaleAll(keptSrc_.data(), mon.Width * 4, kept_.data());
        }
        auto& out = out_[outIdx_];
        outIdx_ ^= 1;
        out = kept_;
        return packedFrame(out, t);
      }
    }
  }
  return CaptureBGRA(maxWidth, smooth);
}

void FakeCapturer::SetScrollPhases(bool on) {
  std::lock_guard lock(mu_);
  phasesOn_ = on;
  phaser_.Enable(on);
  if (!on) {
    keptSize_ = {};  // the next capture with phases starts from a plain scale
    phaser_.Resize(0, 0, 0, 0);
  }
}

std::vector<PixelRect> FakeCapturer::PhasedRects() {
  std::lock_guard lock(mu_);
  return phaser_.PhasedRects();
}

std::vector<PixelRect> FakeCapturer::ResetScrollPhases() {
  std::lock_guard lock(mu_);
  std::vector<PixelRect> written;
  if (keptSize_.Width > 0 && keptMonitor_ >= 0 && static_cast<std::size_t>(keptMonitor_) < monitors_.size()) {
    phaser_.ResetPhases(keptSrc_.data(), monitors_[static_cast<std::size_t>(keptMonitor_)].Width * 4, kept_.data(),
                        written);
  }
  return written;
}

void FakeCapturer::SetCaptureError(std::optional<core::Error> err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

int FakeCapturer::CaptureCount() const {
  std::lock_guard lock(mu_);
  return captures_;
}

int FakeCapturer::SetMonitorCount() const {
  std::lock_guard lock(mu_);
  return setMonitors_;
}

bool FakeCapturer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::pair<std::int64_t, bool> FakeCapturer::LastRequest() const {
  std::lock_guard lock(mu_);
  return lastReq_;
}

core::Result<BGRAFrame> FakeCapturer::CaptureBGRA(std::int64_t maxWidth, bool smooth) {
  std::lock_guard lock(mu_);
  ++captures_;
  lastReq_ = {maxWidth, smooth};
  if (err_) return *err_;
  if (monitors_.empty()) return core::Error("no monitors");
  active_ = ClampMonitorIndex(active_, monitors_.size());
  const auto& mon = monitors_[static_cast<std::size_t>(active_)];
  const auto& pic = pictures_[static_cast<std::size_t>(active_)];
  if (mon.Width <= 0 || mon.Height <= 0) return core::Error("active monitor reported zero dimensions");
  const Size2 t = TargetSize(mon.Width, mon.Height, maxWidth);
  auto& out = out_[outIdx_];
  outIdx_ ^= 1;
  out.resize(static_cast<std::size_t>(t.Width * t.Height * 4));
  if (t.Width == mon.Width && t.Height == mon.Height) {
    std::copy(pic.begin(), pic.end(), out.begin());
  } else {
    ScaleInto(pic.data(), mon.Width, mon.Height, mon.Width * 4, out.data(), t.Width, t.Height, smooth);
  }
  return packedFrame(out, t);
}

Size2 FakeCapturer::Size() {
  std::lock_guard lock(mu_);
  if (monitors_.empty()) return {};
  const auto& mon = monitors_[static_cast<std::size_t>(ClampMonitorIndex(active_, monitors_.size()))];
  return {mon.Width, mon.Height};
}

core::Status FakeCapturer::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return core::Ok();
}

std::vector<MonitorInfo> FakeCapturer::Monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::int64_t FakeCapturer::ActiveMonitor() {
  std::lock_guard lock(mu_);
  return ClampMonitorIndex(active_, monitors_.size());
}

// An index out of range is refused, not clamped, and changes nothing; SetMonitorCount counts
// accepted calls only.
std::optional<MonitorInfo> FakeCapturer::SetMonitor(std::int64_t index) {
  std::lock_guard lock(mu_);
  if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size()) return std::nullopt;
  active_ = index;
  ++setMonitors_;
  // Rectangles queued so far may be in the previous monitor's coordinates, so the next take is
  // marked Full, even when the same monitor is selected again.
  damage_.Full = true;
  damageWake_.TrySend(core::Unit{});
  return monitors_[static_cast<std::size_t>(index)];
}

void FakeInjector::SetBlocked(bool blocked) {
  std::lock_guard lock(mu_);
  blocked_ = blocked;
}

std::vector<InjectorCall> FakeInjector::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Leaves the blocked flag and the recorded bounds as they are.
void FakeInjector::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<MonitorInfo> FakeInjector::Bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

int FakeInjector::BoundsCount() const {
  std::lock_guard lock(mu_);
  return boundsCount_;
}

// The call is logged before the blocked check, so a test can see what was attempted even when the
// caller got an error. The label only appears in the error text, such as SendInput(key).
core::Status FakeInjector::record(InjectorCall call, std::string_view label) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (blocked_) return core::Error::Wrap(fmt::format("SendInput({})", label), ErrUIPIBlocked());
  return core::Ok();
}

// A refused combo returns its reason as a successful result's text, not as an error, and is not
// logged. An empty string means the combo was accepted, even while the injector is blocked.
core::Result<std::string> FakeInjector::Combo(const std::vector<std::string>& names) {
  const ComboPlan plan = PlanCombo(names);
  if (!plan.Refusal.empty()) return plan.Refusal;
  InjectorCall c;
  c.What = InjectorCall::Kind::kCombo;
  c.Names = names;
  // A refused system call inside a combo is ignored, as with the real injectors.
  (void)record(std::move(c), "combo");
  return std::string();
}

core::Status FakeInjector::KeyEvent(const platform::KeyEvent& ev) {
  InjectorCall c;
  c.What = InjectorCall::Kind::kKey;
  c.Key = ev;
  return record(std::move(c), "key");
}

core::Status FakeInjector::MouseButton(std::string_view button, bool down, double x, double y) {
  InjectorCall c;
  c.What = InjectorCall::Kind::kButton;
  c.Button = std::string(button);
  c.Down = down;
  c.X = x;
  c.Y = y;
  return record(std::move(c), "mouse_button");
}

core::Status FakeInjector::MouseMove(double x, double y) {
  InjectorCall c;
  c.What = InjectorCall::Kind::kMove;
  c.X = x;
  c.Y = y;
  return record(std::move(c), "mouse_move");
}

core::Status FakeInjector::MouseWheel(double delta) {
  InjectorCall c;
  c.What = InjectorCall::Kind::kWheel;
  c.Delta = delta;
  return record(std::move(c), "mouse_wheel");
}

// Kept apart from Calls: only the latest bounds are stored, with a count of the calls.
void FakeInjector::SetMonitorBounds(const MonitorInfo& mon) {
  std::lock_guard lock(mu_);
  bounds_ = mon;
  ++boundsCount_;
}

void FakeClipboard::SetError(std::optional<core::Error> err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

int FakeClipboard::SetCount() const {
  std::lock_guard lock(mu_);
  return sets_;
}

core::Result<std::string> FakeClipboard::GetText() {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return text_;
}

// A failing write leaves the old text and the count untouched, so SetCount tells successful writes
// only.
core::Status FakeClipboard::SetText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  text_ = std::string(text);
  ++sets_;
  return core::Ok();
}

void FakeServices::SetConsentAnswer(ConsentAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<std::string> FakeServices::ConsentRequests() const {
  std::lock_guard lock(mu_);
  return consentRequests_;
}

void FakeServices::SetDropsDir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  drops_ = std::move(dir);
}

std::vector<std::string> FakeServices::Relaunches() const {
  std::lock_guard lock(mu_);
  return relaunches_;
}

std::filesystem::path FakeServices::DropsDir() {
  std::lock_guard lock(mu_);
  return drops_;
}

bool FakeServices::IsAutoStartEnabled() {
  std::lock_guard lock(mu_);
  return autoStart_;
}

core::Status FakeServices::SetAutoStart(bool on) {
  std::lock_guard lock(mu_);
  autoStart_ = on;
  return core::Ok();
}

// Starts nothing; it logs the code and reports success.
core::Status FakeServices::RelaunchElevated(std::string_view code) {
  std::lock_guard lock(mu_);
  relaunches_.emplace_back(code);
  return core::Ok();
}

// Returns at once without asking anyone, and repeats the same answer until SetConsentAnswer
// changes it.
ConsentAnswer FakeServices::ConfirmConsentNative(std::string_view viewerName) {
  std::lock_guard lock(mu_);
  consentRequests_.emplace_back(viewerName);
  return answer_;
}

}  // namespace kavo::platform::fake
