#pragma once

// Screen capture on Windows: WindowsCapturer copies the active monitor with
// GDI; DXGICapturer reads it through desktop duplication and hands every frame
// it cannot produce to a WindowsCapturer. Both draw the cursor, scale with GDI
// while copying and return packed top-down BGRA.
//
// Threads: one capture thread calls CaptureBGRA; the MonitorProvider calls and
// Close may come from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/gdi.h"

namespace kavo::platform::win {

class WindowsCapturer : public Capturer, public MonitorProvider {
 public:
  WindowsCapturer() = default;
  ~WindowsCapturer() override { (void)Close(); }

  core::Result<BGRAFrame> CaptureBGRA(std::int64_t maxWidth, bool smooth) override;
  Size2 Size() override;
  core::Status Close() override;
  MonitorProvider* AsMonitorProvider() override { return this; }

  std::vector<MonitorInfo> Monitors() override;
  std::int64_t ActiveMonitor() override;
  std::optional<MonitorInfo> SetMonitor(std::int64_t index) override;

 private:
  std::mutex mu_;
  std::int64_t monitorIdx_ = 0;
  CompatSurface src_;  // native size, only while scaling
  DibSurface dst_;     // output size
  // Two output buffers in turn: a frame stays valid through the next capture.
  std::vector<std::uint8_t> bufs_[2];
  int bufIdx_ = 0;
};

class DXGICapturer : public Capturer, public MonitorProvider {
 public:
  DXGICapturer();
  ~DXGICapturer() override;

  core::Result<BGRAFrame> CaptureBGRA(std::int64_t maxWidth, bool smooth) override;
  Size2 Size() override;
  core::Status Close() override;
  MonitorProvider* AsMonitorProvider() override { return this; }

  std::vector<MonitorInfo> Monitors() override;
  std::int64_t ActiveMonitor() override;
  std::optional<MonitorInfo> SetMonitor(std::int64_t index) override;

  // Observation for tests and diagnostics.
  struct Stats {
    bool Unsupported = false;     // duplication latched off until SetMonitor
    std::int64_t SetupTries = 0;  // duplication set-ups attempted
    std::int64_t DXGIFrames = 0;  // frames produced by duplication
    std::int64_t GDIFrames = 0;   // frames handed to the GDI fallback
    std::string LastSetupError;
  };
  Stats GetStats();

 private:
  struct Dupl;  // the Direct3D / DXGI objects (dxgi_capture.cpp)

  core::Status initLocked(const MonitorInfo& mon);
  void releaseDuplLocked();
  std::optional<BGRAFrame> tryCaptureLocked(const MonitorInfo& mon, std::int64_t w, std::int64_t h, bool smooth);

  std::mutex mu_;
  std::int64_t monitorIdx_ = 0;
  std::unique_ptr<Dupl> d_;
  std::vector<std::uint8_t> desktopCache_;
  bool hasCache_ = false;
  bool unsupported_ = false;
  std::chrono::steady_clock::time_point retryAfter_{};
  DibSurface srcSurf_, dstSurf_;
  bool dstCacheReady_ = false;
  std::int64_t dstCacheW_ = 0, dstCacheH_ = 0;
  CoveredRect prevCur_;
  bool prevCurValid_ = false;
  std::vector<std::uint8_t> outCache_;
  std::int64_t outCacheW_ = 0, outCacheH_ = 0;
  bool outDirtyFull_ = true;
  Stats stats_;
  WindowsCapturer gdiFallback_;
};

}  // namespace kavo::platform::win
