#pragma once

// A scriptable in-memory platform for tests of the modules above: pictures and
// monitors a test sets, a recording injector, an in-memory clipboard and
// services whose consent answer the test chooses. Every class is thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "platform/keymap.h"
#include "platform/platform.h"
#include "platform/scroll_phase.h"
#include "platform/services.h"

namespace kavo::platform::fake {

// Capturer + MonitorProvider over pictures set by the test (one per monitor);
// with EnableDamage also a DamageSource: every change of the active
// monitor's picture counts as damage (SetPicture and Fill the whole
// monitor, PaintRect its rectangle). With scroll phases on, fast
// downscaled damaged captures keep a scaled picture that follows the
// damaged regions, as the X11 capturer does.
class FakeCapturer : public Capturer, public MonitorProvider, public DamageSource {
 public:
  // Starts with one primary 640 x 360 monitor filled with black.
  FakeCapturer();

  // Replaces the monitor list (numbered as given; Index and Name are rewritten)
  // and gives each monitor a black picture of its size.
  void SetMonitors(std::vector<MonitorInfo> monitors);
  // Picture of one monitor: packed BGRA, width * height * 4 bytes. Also resizes
  // that monitor to width x height.
  void SetPicture(std::int64_t monitor, std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bgra);
  // Fills a monitor's picture with one colour.
  void Fill(std::int64_t monitor, std::uint8_t b, std::uint8_t g, std::uint8_t r);
  // Fills a rectangle of a monitor's picture (clipped) with one colour;
  // without reportDamage the change is one the damage source missed.
  void PaintRect(std::int64_t monitor, PixelRect rect, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                 bool reportDamage = true);
  // Every capture fails with err until cleared with nullopt.
  void SetCaptureError(std::optional<core::Error> err);
  // Offers the DamageSource (off by default).
  void EnableDamage(bool on);
  // The regions of the last CaptureDamagedBGRA.
  std::vector<PixelRect> LastDamagedRegions() const;

  int CaptureCount() const;
  int SetMonitorCount() const;
  bool Closed() const;
  // The (maxWidth, smooth) of the last capture.
  std::pair<std::int64_t, bool> LastRequest() const;

  core::Result<BGRAFrame> CaptureBGRA(std::int64_t maxWidth, bool smooth) override;
  Size2 Size() override;
  core::Status Close() override;
  MonitorProvider* AsMonitorProvider() override { return this; }
  DamageSource* AsDamageSource() override;

  Damage TakeDamage() override;
  bool WaitForDamage(const core::Context& ctx, core::Duration timeout) override;
  void InterruptDamageWait() override;
  core::Result<BGRAFrame> CaptureDamagedBGRA(std::int64_t maxWidth, bool smooth,
                                             std::span<const PixelRect> regions) override;
  void SetScrollPhases(bool on) override;
  std::vector<PixelRect> PhasedRects() override;
  std::vector<PixelRect> ResetScrollPhases() override;

  std::vector<MonitorInfo> Monitors() override;
  std::int64_t ActiveMonitor() override;
  std::optional<MonitorInfo> SetMonitor(std::int64_t index) override;

 private:
  void damageLocked(std::int64_t monitor, PixelRect rect);

  mutable std::mutex mu_;
  bool damageOn_ = false;
  Damage damage_{{}, true};
  std::int64_t damageMonitor_ = -1;
  std::vector<PixelRect> lastRegions_;
  core::Chan<core::Unit> damageWake_{1};
  std::vector<MonitorInfo> monitors_;
  std::vector<std::vector<std::uint8_t>> pictures_;
  std::int64_t active_ = 0;
  std::optional<core::Error> err_;
  std::vector<std::uint8_t> out_[2];
  int outIdx_ = 0;
  int captures_ = 0;
  int setMonitors_ = 0;
  bool closed_ = false;
  std::pair<std::int64_t, bool> lastReq_{0, false};
  // The kept picture with scroll phases: keptSrc_ (the monitor's picture at
  // the last such capture) scaled to keptSize_.
  bool phasesOn_ = false;
  PhasedScaler phaser_;
  std::vector<std::uint8_t> keptSrc_, kept_;
  Size2 keptSize_;
  std::int64_t keptMonitor_ = -1;
};

// One recorded injector call.
struct InjectorCall {
  enum class Kind { kCombo, kKey, kButton, kMove, kWheel };
  Kind What = Kind::kMove;
  std::vector<std::string> Names;  // kCombo
  KeyEvent Key;                    // kKey
  std::string Button;              // kButton
  bool Down = false;               // kButton
  double X = 0, Y = 0;             // kButton, kMove
  double Delta = 0;                // kWheel
};

// Records every call; can be told to fail like a refused system injector.
class FakeInjector : public Injector, public BoundsInjector {
 public:
  // true: every call (after recording it) returns an error wrapping ErrUIPIBlocked().
  void SetBlocked(bool blocked);
  std::vector<InjectorCall> Calls() const;
  void ClearCalls();
  // The last SetMonitorBounds record and how many times it was called.
  std::optional<MonitorInfo> Bounds() const;
  int BoundsCount() const;

  core::Result<std::string> Combo(const std::vector<std::string>& names) override;
  core::Status KeyEvent(const platform::KeyEvent& ev) override;
  core::Status MouseButton(std::string_view button, bool down, double x, double y) override;
  core::Status MouseMove(double x, double y) override;
  core::Status MouseWheel(double delta) override;
  BoundsInjector* AsBoundsInjector() override { return this; }
  void SetMonitorBounds(const MonitorInfo& mon) override;

 private:
  core::Status record(InjectorCall call, std::string_view label);

  mutable std::mutex mu_;
  std::vector<InjectorCall> calls_;
  bool blocked_ = false;
  std::optional<MonitorInfo> bounds_;
  int boundsCount_ = 0;
};

class FakeClipboard : public Clipboard {
 public:
  // Both operations fail with err until cleared with nullopt.
  void SetError(std::optional<core::Error> err);
  int SetCount() const;

  core::Result<std::string> GetText() override;
  core::Status SetText(std::string_view text) override;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::optional<core::Error> err_;
  int sets_ = 0;
};

class FakeServices : public SystemServices {
 public:
  // The answer ConfirmConsentNative gives; default: refused.
  void SetConsentAnswer(ConsentAnswer answer);
  // Names passed to ConfirmConsentNative, in order.
  std::vector<std::string> ConsentRequests() const;
  void SetDropsDir(std::filesystem::path dir);
  // The IDs RelaunchElevated was called with.
  std::vector<std::string> Relaunches() const;

  std::string OSName() override { return "Fake OS"; }
  std::filesystem::path DropsDir() override;
  bool IsAutoStartEnabled() override;
  core::Status SetAutoStart(bool on) override;
  core::Status RelaunchElevated(std::string_view code) override;
  std::function<void()> EnableLowLatencyTimer() override {
    return [] {};
  }
  void InitDPIAwareness() override {}
  ConsentAnswer ConfirmConsentNative(std::string_view viewerName) override;

 private:
  mutable std::mutex mu_;
  ConsentAnswer answer_;
  std::vector<std::string> consentRequests_;
  std::filesystem::path drops_;
  bool autoStart_ = false;
  std::vector<std::string> relaunches_;
};

// The four fakes and the HostPlatform that shares them.
struct FakePlatform {
  std::shared_ptr<FakeCapturer> Capturer = std::make_shared<FakeCapturer>();
  std::shared_ptr<FakeInjector> Injector = std::make_shared<FakeInjector>();
  std::shared_ptr<FakeClipboard> Clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeServices> Services = std::make_shared<FakeServices>();

  HostPlatform Platform() const { return HostPlatform{Capturer, Injector, Clipboard, Services}; }
};

}  // namespace kavo::platform::fake
