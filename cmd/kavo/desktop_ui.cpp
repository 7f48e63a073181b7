// What the desktop UI of both builds shares: the application's options over
// the recents store, the host configuration and the updater.
#include "cmd/kavo/desktop_ui.h"

#include <mutex>
#include <optional>

#include "cmd/kavo/update_command.h"
#include "hostcfg/hostcfg.h"
#include "nativeui/app.h"
#include "nativeui/recents_source.h"
#include "recents/recents.h"
#include "updater/updater.h"

namespace kavo::cmd {
namespace {

// The main window's update banner over the updater, asking the web origin of
// the host's relay. Install uses the release of the last Check (or checks).
class RelayUpdates : public nativeui::UpdateService {
 public:
  explicit RelayUpdates(std::string origin) : origin_(std::move(origin)) {}

  core::Result<std::optional<std::string>> Check(const core::Context& ctx) override {
    auto r = updater::Check(ctx, origin_);
    if (!r) {
      return r.error();
    }
    std::lock_guard lock(mu_);
    if (!r->Newer) {
      release_.reset();
      return std::optional<std::string>();
    }
    release_ = r->Release;
    return std::optional<std::string>(r->Release.Version);
  }

  core::Status Install(const core::Context& ctx, std::function<void(std::int64_t, std::int64_t)> progress) override {
    std::optional<updater::ReleaseInfo> release;
    {
      std::lock_guard lock(mu_);
      release = release_;
    }
    if (!release) {
      auto found = Check(ctx);
      if (!found) {
        return found.error();
      }
      std::lock_guard lock(mu_);
      if (!release_) {
        return core::Error("no newer release");
      }
      release = release_;
    }
    return updater::PerformSelfUpdate(ctx, progress, *release);
  }

 private:
  const std::string origin_;
  std::mutex mu_;
  std::optional<updater::ReleaseInfo> release_;
};

}  // namespace

core::Status RunNativeUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                         const platform::HostPlatform& plat, std::function<void()> cancel, nativeui::Backend& backend) {
  nativeui::AppOptions opts;
  opts.Version = std::string(hostcfg::kVersion);
  opts.Clipboard = plat.Clipboard;
  opts.Services = plat.Services;
  opts.Recents = nativeui::RecentsFrom([] { return recents::Load(recents::DefaultPath()); },
                                       [](const std::string& c, const std::string& h, const std::string& p) {
                                         return recents::RecordWithPin(recents::DefaultPath(), c, h, p);
                                       });
  opts.Updates = std::make_shared<RelayUpdates>(UpdateOriginOf(host->RelayWSBase()));
  opts.SaveHostConfig = [](const std::string& code, const std::string& pin) {
    return hostcfg::Save(hostcfg::DefaultPath(), code, pin);
  };
  return nativeui::Run(root, std::move(host), std::move(cancel), backend, std::move(opts));
}

}  // namespace kavo::cmd
