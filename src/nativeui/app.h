#pragma once

// The desktop application: the main window and the viewer window on one UI
// thread beside the host agent. Run is the entry point of the desktop mode.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "core/context.h"
#include "core/error.h"
#include "nativeui/kit.h"
#include "nativeui/main_view.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace kavo::nativeui {

// The remembered devices the main window lists; the recents store implements
// it. Called on the UI thread only.
class RecentsSource {
 public:
  virtual ~RecentsSource() = default;
  virtual std::vector<RecentEntry> Load() = 0;
  // Records a successful connection; the new list, or an error (the list shown stays).
  virtual core::Result<std::vector<RecentEntry>> RecordWithPin(const std::string& code, const std::string& hostname,
                                                               const std::string& pin) = 0;
};

// Version checks and self-update; called on worker threads.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // The newer release's version, or nothing when up to date.
  virtual core::Result<std::optional<std::string>> Check(const core::Context& ctx) = 0;
  virtual core::Status Install(const core::Context& ctx, std::function<void(std::int64_t, std::int64_t)> progress) = 0;
};

struct AppOptions {
  // The host platform's clipboard (Copy, clipboard sync) and system services
  // (start at sign-in, elevation); none: those actions report failure.
  std::shared_ptr<platform::Clipboard> Clipboard;
  std::shared_ptr<platform::SystemServices> Services;
  std::shared_ptr<RecentsSource> Recents;  // none: an empty list
  std::shared_ptr<UpdateService> Updates;  // none: checks report failure
  // Saves the host identity after a PIN change; none: not saved.
  std::function<core::Status(const std::string& code, const std::string& pin)> SaveHostConfig;
  bool DisableViewerLAN = false;
  bool DisableViewerRTC = false;
  std::string Version = "1.0.0";
};

// Creates the main window, runs the event loop until it closes (or ctx ends,
// which closes it) and shuts down in order: viewer window, host sessions,
// cancel, change callback. Must be called on the thread that owns backend.
core::Status Run(const core::Context& ctx, std::shared_ptr<agent::HostAgent> host, std::function<void()> cancel,
                 Backend& backend, AppOptions opts);

}  // namespace kavo::nativeui
