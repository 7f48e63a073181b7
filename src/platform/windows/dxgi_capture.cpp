/*
 * Captures the active monitor through DXGI desktop duplication and hands the call to a GDI
 * capturer whenever that yields no frame. Pixels travel from the duplicated texture to a staging
 * texture, then to desktopCache_, which stays free of the cursor drawn here, then to dstSurf_,
 * where scaling and cursor drawing happen, and last to outCache_, which the returned frame points
 * into. Keeping these stages apart lets an unchanged desktop be served by repairing just the
 * cursor areas. mu_ guards this state, and the fallback is called after it is released.
 */
#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstring>

#include "platform/windows/win_capture.h"
#include "platform/windows/win_monitors.h"
#include "platform/windows/win_procs.h"

namespace kavo::platform::win {
namespace {

using D3D11CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*,
                                             UINT, UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);
using CreateDXGIFactory1Fn = HRESULT(WINAPI*)(REFIID, void**);
// Both entry points are looked up by name and tested with Exists() before use, so a system that
// lacks them ends up on the GDI path.
const Proc<D3D11CreateDeviceFn> pD3D11CreateDevice{L"d3d11.dll", "D3D11CreateDevice"};
const Proc<CreateDXGIFactory1Fn> pCreateDXGIFactory1{L"dxgi.dll", "CreateDXGIFactory1"};

// Set-up after a failure waits 2 s; acquisition after an error 1.5 s.
constexpr auto kSetupRetry = std::chrono::milliseconds(2000);
constexpr auto kAcquireRetry = std::chrono::milliseconds(1500);
// Only the first image waits; later frames reuse the cache without blocking.
constexpr UINT kFirstFrameWaitMs = 35;

// Owns one COM reference.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    // Without this test a self-move would release the reference and then keep null.
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Com() { Reset(); }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  // For out-parameters: the held reference is released first, because the callee overwrites the
  // pointer without looking at it.
  T** Put() {
    Reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The cast to unsigned keeps failure codes, which are negative, in their usual form: E_NOTIMPL
// prints as 0x80004001.
std::string hr(HRESULT r) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(r)); }

// Matches by desktop rectangle, not by name. A 1920 wide monitor with Left 1920 needs an output
// spanning 1920 to 3840, with top and height equal too.
bool outputMatches(IDXGIOutput1* out, const MonitorInfo& mon) {
  DXGI_OUTPUT_DESC desc{};
  if (FAILED(out->GetDesc(&desc))) return false;
  const RECT& r = desc.DesktopCoordinates;
  return r.left == mon.Left && r.top == mon.Top && r.right - r.left == mon.Width && r.bottom - r.top == mon.Height;
}

// Looks through one adapter's outputs for the monitor.
Com<IDXGIOutput1> findOutputOnAdapter(IDXGIAdapter* adapter, const MonitorInfo& mon) {
  for (UINT o = 0; o < 16; ++o) {
    Com<IDXGIOutput> plain;
    if (FAILED(adapter->EnumOutputs(o, plain.Put())) || !plain) break;
    Com<IDXGIOutput1> out1;
    if (FAILED(plain->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(out1.Put())))) continue;
    if (outputMatches(out1.Get(), mon)) return out1;
  }
  return {};
}

// Hands back the adapter along with the output, since duplication needs a device created on the
// adapter that owns the output. Neither argument is touched unless a match is found.
bool findOutputForMonitor(const MonitorInfo& mon, Com<IDXGIAdapter>& adapterOut, Com<IDXGIOutput1>& outputOut) {
  if (!pCreateDXGIFactory1.Exists()) return false;
  Com<IDXGIFactory1> factory;
  if (FAILED(pCreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.Put()))) || !factory) {
    return false;
  }
  for (UINT a = 0; a < 8; ++a) {
    Com<IDXGIAdapter> adapter;
    if (FAILED(factory->EnumAdapters(a, adapter.Put())) || !adapter) break;
    if (auto out = findOutputOnAdapter(adapter.Get(), mon)) {
      adapterOut = std::move(adapter);
      outputOut = std::move(out);
      return true;
    }
  }
  return false;
}

// X1 and Y1 are exclusive, and both pictures must share the stride. With X0 = 10 and X1 = 42, each
// row copies 128 bytes starting at byte 40.
void copyRect(std::uint8_t* dst, const std::uint8_t* src, std::int64_t stride, const CoveredRect& r) {
  for (std::int64_t y = r.Y0; y < r.Y1; ++y) {
    std::memcpy(dst + y * stride + r.X0 * 4, src + y * stride + r.X0 * 4, static_cast<std::size_t>((r.X1 - r.X0) * 4));
  }
}

}  // namespace

// Filled in locally by initLocked and moved into d_ only after every step has succeeded, so d_ is
// either null or complete. mon records the geometry the duplication was made for.
struct DXGICapturer::Dupl {
  Com<ID3D11Device> device;
  Com<ID3D11DeviceContext> context;
  Com<IDXGIOutputDuplication> dupl;
  Com<ID3D11Texture2D> staging;
  MonitorInfo mon;
};

DXGICapturer::DXGICapturer() = default;
DXGICapturer::~DXGICapturer() { (void)Close(); }

// The caller holds mu_. The cache flags fall together with the duplication, so the next capture
// needs a fresh desktop image and a full copy to the output.
void DXGICapturer::releaseDuplLocked() {
  if (d_) {
    d_->staging.Reset();
    d_->dupl.Reset();
    d_->context.Reset();
    d_->device.Reset();
    d_.reset();
  }
  hasCache_ = false;
  dstCacheReady_ = false;
  prevCurValid_ = false;
  outDirtyFull_ = true;
}

core::Status DXGICapturer::initLocked(const MonitorInfo& mon) {
  // An unchanged rectangle keeps the current duplication; a monitor that was moved or resized gets
  // a new one.
  if (d_ && d_->dupl && d_->staging && d_->mon.Width == mon.Width && d_->mon.Height == mon.Height &&
      d_->mon.Left == mon.Left && d_->mon.Top == mon.Top) {
    return core::Ok();
  }
  releaseDuplLocked();
  ++stats_.SetupTries;
  if (!pD3D11CreateDevice.Exists()) {
    // Stops further attempts until SetMonitor clears the flag, unlike other set-up failures, which
    // are retried after a delay.
    unsupported_ = true;
    return core::Error("D3D11CreateDevice is not available");
  }
  static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                             D3D_FEATURE_LEVEL_10_0};
  // The single-threaded flag drops the device's own locking, so its calls must stay serialised
  // under mu_.
  const UINT flags = D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_BGRA_SUPPORT;
  auto d = std::make_unique<Dupl>();
  Com<IDXGIAdapter> adapter;
  Com<IDXGIOutput1> output;
  if (findOutputForMonitor(mon, adapter, output)) {
    // D3D11 accepts an explicit adapter only with the UNKNOWN driver type.
    HRESULT r = pD3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, flags, levels, 4, D3D11_SDK_VERSION,
                                   d->device.Put(), nullptr, d->context.Put());
    adapter.Reset();
    if (FAILED(r)) return core::Error("D3D11CreateDevice(adapter) failed: " + hr(r));
  } else {
    HRESULT r = pD3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, levels, 4, D3D11_SDK_VERSION,
                                   d->device.Put(), nullptr, d->context.Put());
    if (FAILED(r)) return core::Error("D3D11CreateDevice failed: " + hr(r));
    // Without a match the order is reversed: take the default hardware device, step back to its
    // adapter and search the outputs there.
    Com<IDXGIDevice> dxgiDev;
    r = d->device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgiDev.Put()));
    if (FAILED(r)) return core::Error("QueryInterface(IDXGIDevice) failed: " + hr(r));
    r = dxgiDev->GetAdapter(adapter.Put());
    if (FAILED(r)) return core::Error("IDXGIDevice::GetAdapter failed: " + hr(r));
    output = findOutputOnAdapter(adapter.Get(), mon);
    if (!output) {
      return core::Errorf(
          "no DXGI output matching {{Index:{} Name:{} Left:{} Top:{} Width:{} Height:{} Primary:{}}} "
          "(using GDI fallback)",
          mon.Index, mon.Name, mon.Left, mon.Top, mon.Width, mon.Height, mon.Primary);
    }
  }
  HRESULT r = output->DuplicateOutput(d->device.Get(), d->dupl.Put());
  output.Reset();
  if (FAILED(r)) {
    // E_NOTIMPL: the system has no duplication at all; retrying is pointless.
    if (r == DXGI_ERROR_UNSUPPORTED || r == E_NOTIMPL) unsupported_ = true;
    return core::Error("IDXGIOutput1::DuplicateOutput failed: " + hr(r));
  }
  DXGI_OUTDUPL_DESC dd{};
  d->dupl->GetDesc(&dd);
  // The later row copy assumes upright BGRA pixels of exactly the monitor's size. Any other mode
  // is refused, which sends the capture to GDI.
  if (dd.ModeDesc.Width == 0 || dd.ModeDesc.Height == 0 || dd.ModeDesc.Width != mon.Width ||
      dd.ModeDesc.Height != mon.Height || dd.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM ||
      dd.Rotation != DXGI_MODE_ROTATION_IDENTITY) {
    return core::Errorf("DXGI mode ({}x{} fmt={} rot={}) requires GDI path", dd.ModeDesc.Width, dd.ModeDesc.Height,
                        static_cast<int>(dd.ModeDesc.Format), static_cast<int>(dd.Rotation));
  }
  // CopyResource requires the same size and a compatible format, so the staging texture mirrors
  // the duplication mode; staging usage is what lets the CPU map it.
  D3D11_TEXTURE2D_DESC td{};
  td.Width = dd.ModeDesc.Width;
  td.Height = dd.ModeDesc.Height;
  td.MipLevels = 1;
  td.ArraySize = 1;
  td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  td.SampleDesc.Count = 1;
  td.Usage = D3D11_USAGE_STAGING;
  td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  r = d->device->CreateTexture2D(&td, nullptr, d->staging.Put());
  if (FAILED(r)) return core::Error("CreateTexture2D(staging) failed: " + hr(r));
  d->mon = mon;
  d_ = std::move(d);
  desktopCache_.resize(static_cast<std::size_t>(mon.Width * mon.Height * 4));
  hasCache_ = false;
  return core::Ok();
}

std::optional<BGRAFrame> DXGICapturer::tryCaptureLocked(const MonitorInfo& mon, std::int64_t w, std::int64_t h,
                                                        bool smooth) {
  const auto now = std::chrono::steady_clock::now();
  // A default time point means that no delay is pending. During a delay the caller gets no frame
  // at once and uses GDI, so the picture keeps coming.
  if (unsupported_ || (retryAfter_ != std::chrono::steady_clock::time_point{} && now < retryAfter_)) {
    return std::nullopt;
  }
  if (auto st = initLocked(mon); !st) {
    stats_.LastSetupError = st.error().Message();
    releaseDuplLocked();
    retryAfter_ = now + kSetupRetry;
    return std::nullopt;
  }
  DXGI_OUTDUPL_FRAME_INFO info{};
  Com<IDXGIResource> res;
  // With a cached image the call only polls. A timeout then means that nothing new arrived, and
  // the cache serves the frame.
  HRESULT r = d_->dupl->AcquireNextFrame(hasCache_ ? 0 : kFirstFrameWaitMs, &info, res.Put());
  bool updated = false;
  if (FAILED(r) && r != DXGI_ERROR_WAIT_TIMEOUT) {
    res.Reset();
    if (r == DXGI_ERROR_UNSUPPORTED) unsupported_ = true;
    releaseDuplLocked();
    retryAfter_ = now + kAcquireRetry;
    return std::nullopt;
  }
  if (r == DXGI_ERROR_WAIT_TIMEOUT) {
    if (!hasCache_) return std::nullopt;
  } else {
    // A frame may report pointer activity alone, with no present time and no metadata; its image
    // is then skipped. Without a cache, whatever image arrives is taken.
    if ((!hasCache_ || info.LastPresentTime.QuadPart != 0 || info.TotalMetadataBufferSize > 0) && res) {
      Com<ID3D11Texture2D> tex;
      if (SUCCEEDED(res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(tex.Put())))) {
        d_->context->CopyResource(d_->staging.Get(), tex.Get());
        tex.Reset();
        D3D11_MAPPED_SUBRESOURCE m{};
        if (SUCCEEDED(d_->context->Map(d_->staging.Get(), 0, D3D11_MAP_READ, 0, &m))) {
          const std::int64_t row = 4 * mon.Width;
          if (m.pData != nullptr && static_cast<std::int64_t>(m.RowPitch) >= row) {
            // Copied row by row because the mapped pitch may include padding: a 1366 pixel row has
            // 5464 bytes, while the driver may space rows further apart.
            for (std::int64_t y = 0; y < mon.Height; ++y) {
              std::memcpy(desktopCache_.data() + y * row, static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch,
                          static_cast<std::size_t>(row));
            }
            hasCache_ = true;
            updated = true;
          }
          d_->context->Unmap(d_->staging.Get(), 0);
        }
      }
    }
    res.Reset();
    // An acquired frame has to be released before the next one can be acquired, whether or not its
    // image was copied.
    d_->dupl->ReleaseFrame();
  }
  if (!hasCache_) return std::nullopt;

  ScreenDC screen;
  if (screen.Get() == nullptr || !dstSurf_.Ensure(screen.Get(), w, h)) return std::nullopt;
  const bool native = w == mon.Width && h == mon.Height;
  const std::size_t outBytes = static_cast<std::size_t>(w * h * 4);
  // True when dstSurf_ and outCache_ still show this same desktop at this size, leaving just the
  // cursor to update. Native size is required because the old cursor is erased with pixels at
  // equal coordinates in desktopCache_.
  const bool reuse = !updated && !smooth && native && dstCacheReady_ && dstCacheW_ == w && dstCacheH_ == h &&
                     !outDirtyFull_ && outCacheW_ == w && outCacheH_ == h && outCache_.size() == outBytes;
  if (!reuse) {
    if (native) {
      std::memcpy(dstSurf_.Bits(), desktopCache_.data(), outBytes);
      dstCacheReady_ = true;
      dstCacheW_ = w;
      dstCacheH_ = h;
    } else {
      if (!srcSurf_.Ensure(screen.Get(), mon.Width, mon.Height)) return std::nullopt;
      std::memcpy(srcSurf_.Bits(), desktopCache_.data(), desktopCache_.size());
      // GDI may batch its work, so pending operations are finished before the surface just written
      // by the CPU is used as a source.
      procs::GdiFlush();
      if (!StretchBltOntoDC(dstSurf_.DC(), static_cast<int>(w), static_cast<int>(h), srcSurf_.DC(),
                            static_cast<int>(mon.Width), static_cast<int>(mon.Height), smooth)) {
        return std::nullopt;
      }
      dstCacheReady_ = false;
    }
  } else if (prevCurValid_ && !prevCur_.Empty()) {
    // Erases the cursor of the previous frame by restoring the desktop pixels beneath it.
    copyRect(dstSurf_.Bits(), desktopCache_.data(), 4 * w, prevCur_);
  }
  // Kept before being overwritten: the output copy below needs the old area as well as the new
  // one.
  const CoveredRect oldCur = prevCur_;
  const bool oldValid = prevCurValid_;
  const CursorDraw cur = DrawCursorOnDC(dstSurf_.DC(), mon.Left, mon.Top, mon.Width, mon.Height, w, h);
  // The cursor drawing must have reached the bitmap before its bits are read below.
  procs::GdiFlush();
  prevCur_ = cur.Covered;
  prevCurValid_ = cur.Drew;

  if (outCache_.capacity() < outBytes) {
    // A new buffer does not hold the previous picture, so the flag forces a full copy even when
    // reuse was possible.
    outCache_ = std::vector<std::uint8_t>(outBytes);
    outDirtyFull_ = true;
  } else {
    outCache_.resize(outBytes);
  }
  if (reuse && !outDirtyFull_) {
    // Copies the erased area and then the newly drawn one. For a 32 x 32 area that is 4096 bytes,
    // against 8,294,400 for a full 1920 x 1080 picture.
    if (oldValid && !oldCur.Empty()) copyRect(outCache_.data(), dstSurf_.Bits(), 4 * w, oldCur);
    if (cur.Drew) copyRect(outCache_.data(), dstSurf_.Bits(), 4 * w, cur.Covered);
  } else {
    std::memcpy(outCache_.data(), dstSurf_.Bits(), outBytes);
    outCacheW_ = w;
    outCacheH_ = h;
    outDirtyFull_ = false;
  }
  BGRAFrame f;
  // The frame borrows outCache_ without owning it, so the next capture overwrites its pixels.
  f.Pix = outCache_;
  f.Width = w;
  f.Height = h;
  f.Stride = 4 * w;
  return f;
}

core::Result<BGRAFrame> DXGICapturer::CaptureBGRA(std::int64_t maxWidth, bool smooth) {
  {
    std::lock_guard lock(mu_);
    const MonitorInfo mon = ActiveMonitorAt(monitorIdx_);
    if (mon.Width <= 0 || mon.Height <= 0) return core::Error("active monitor reported zero dimensions");
    const Size2 out = TargetSize(mon.Width, mon.Height, maxWidth);
    if (auto f = tryCaptureLocked(mon, out.Width, out.Height, smooth)) {
      ++stats_.DXGIFrames;
      return *f;
    }
    ++stats_.GDIFrames;
  }
  // Runs after the lock is released, so a slow GDI capture does not hold up callers that need mu_.
  return gdiFallback_.CaptureBGRA(maxWidth, smooth);
}

Size2 DXGICapturer::Size() { return gdiFallback_.Size(); }

core::Status DXGICapturer::Close() {
  {
    std::lock_guard lock(mu_);
    releaseDuplLocked();
    srcSurf_.Release();
    dstSurf_.Release();
  }
  return gdiFallback_.Close();
}

std::vector<MonitorInfo> DXGICapturer::Monitors() { return EnumerateMonitors(); }

std::int64_t DXGICapturer::ActiveMonitor() {
  std::int64_t idx;
  {
    std::lock_guard lock(mu_);
    idx = monitorIdx_;
  }
  // The enumeration runs outside the lock. The stored index is left as it is, even when the list
  // has become shorter and 0 is returned.
  return ClampMonitorIndex(idx, EnumerateMonitors().size());
}

std::optional<MonitorInfo> DXGICapturer::SetMonitor(std::int64_t index) {
  auto mon = MonitorAt(index);
  if (!mon) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    monitorIdx_ = index;
    // Dropping the duplication makes the next capture set up again. The flag and delay are cleared
    // too, since they were earned on the previous monitor, whose adapter may differ.
    releaseDuplLocked();
    unsupported_ = false;
    retryAfter_ = {};
  }
  // The fallback must follow, because Size() and the GDI frames come from its own selection.
  gdiFallback_.SetMonitor(index);
  return mon;
}

DXGICapturer::Stats DXGICapturer::GetStats() {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  // Filled in from the live flag at the time of the call; stats_ itself is not updated with it.
  s.Unsupported = unsupported_;
  return s;
}

}  // namespace kavo::platform::win
