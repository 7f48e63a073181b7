#include "rtc/stack.h"

#include <gst/gst.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/log.h"
#include "core/sync.h"
#include "rtc/rtc.h"

namespace kavo::rtc {

namespace detail {

namespace {

// Eight threads: a callback into the owner may block for a while (a Close
// waits up to ChannelCloseWait), and peers must not stall one another.
constexpr int kDispatchThreads = 8;
// Events waiting for a thread; far more than a burst of video fragments.
constexpr std::size_t kDispatchQueue = 1 << 16;

// The dispatch threads and the ticker, built on first use; they live as long
// as the process.
class Runtime {
 public:
  Runtime() : jobs_(kDispatchQueue) {
    for (int i = 0; i < kDispatchThreads; ++i) {
      workers_.emplace_back([this] {
        while (auto job = jobs_.Recv()) {
          (*job)();
        }
      });
    }
    ticker_ = std::thread([this] { tickLoop(); });
  }

  void Dispatch(std::function<void()> fn) {
    if (!jobs_.TrySend(std::move(fn))) {
      core::Logf("[rtc] dispatch queue full: event dropped");
    }
  }

  std::shared_ptr<void> StartTicker(std::function<void()> tick) {
    auto token = std::make_shared<std::function<void()>>(std::move(tick));
    {
      std::lock_guard lock(tickMu_);
      ticks_.push_back(token);
    }
    tickWanted_.notify_one();
    return token;
  }

 private:
  void tickLoop() {
    for (;;) {
      {
        // Without a ticker (no peer) the thread sleeps: an idle host has none.
        std::unique_lock lock(tickMu_);
        tickWanted_.wait(lock, [this] { return !ticks_.empty(); });
      }
      if (tickClock_.WaitFor(kTickPeriod)) {
        return;
      }
      std::vector<std::shared_ptr<std::function<void()>>> live;
      {
        std::lock_guard lock(tickMu_);
        std::erase_if(ticks_, [](const auto& w) { return w.expired(); });
        for (const auto& w : ticks_) {
          if (auto t = w.lock()) {
            live.push_back(std::move(t));
          }
        }
      }
      for (auto& t : live) {
        std::weak_ptr<std::function<void()>> weak = t;
        Dispatch([weak] {
          if (auto fn = weak.lock()) {
            (*fn)();
          }
        });
      }
    }
  }

  core::Chan<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::thread ticker_;
  core::Event tickClock_;  // never set: the ticker waits on it for one period
  std::mutex tickMu_;
  std::condition_variable tickWanted_;  // a ticker was added
  std::vector<std::weak_ptr<std::function<void()>>> ticks_;
};

// Never destroyed: GStreamer's threads may still post events while the
// process exits, after static destructors have run.
Runtime& runtime() {
  static Runtime* r = std::make_unique<Runtime>().release();
  return *r;
}

}  // namespace

void Dispatch(std::function<void()> fn) { runtime().Dispatch(std::move(fn)); }

std::shared_ptr<void> StartTicker(std::function<void()> tick) { return runtime().StartTicker(std::move(tick)); }

void Strand::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (running_) {
      return;
    }
    running_ = true;
  }
  Dispatch([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    std::lock_guard run(runMu_);
    runner_.store(std::this_thread::get_id());
    fn();
    runner_.store(std::thread::id{});
  }
}

void Strand::Quiesce() {
  if (RunningHere()) {
    return;
  }
  std::lock_guard run(runMu_);
}

}  // namespace detail

namespace {

std::mutex settingsMu;
std::once_flag settingsOnce;
Settings settings;  // guarded by settingsMu

// A comma-separated list; empty entries are skipped.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const auto end = comma == std::string::npos ? s.size() : comma;
    if (end > start) {
      list.push_back(s.substr(start, end - start));
    }
    start = end + 1;
  }
  return list;
}

void loadSettingsOnce() {
  std::call_once(settingsOnce, [] {
    const char* servers = std::getenv("KAVO_RTC_ICE_SERVERS");
    const char* gather = std::getenv("KAVO_RTC_GATHER_ADDRESSES");
    std::lock_guard lock(settingsMu);
    if (servers != nullptr) {
      settings.DefaultICEServers = splitList(servers);
    }
    if (gather != nullptr) {
      settings.GatherAddresses = splitList(gather);
    }
  });
}

}  // namespace

Settings CurrentSettings() {
  loadSettingsOnce();
  std::lock_guard lock(settingsMu);
  return settings;
}

void SetSettings(Settings s) {
  loadSettingsOnce();
  std::lock_guard lock(settingsMu);
  settings = std::move(s);
}

core::Status InitStack() {
  static const core::Status result = []() -> core::Status {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      core::Error e(err != nullptr ? err->message : "gstreamer initialisation failed");
      g_clear_error(&err);
      return e;
    }
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    for (const char* name : {"webrtcbin", "nicesrc", "dtlsenc", "sctpenc", "rtpbin"}) {
      GstElementFactory* f = gst_element_factory_find(name);
      if (f == nullptr) {
        return core::Errorf("webrtc stack incomplete: element {} missing", name);
      }
      gst_object_unref(f);
    }
    return core::Ok();
  }();
  return result;
}

}  // namespace kavo::rtc
