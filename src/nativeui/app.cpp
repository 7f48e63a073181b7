/*
 * Runs the desktop mode from window creation to shut-down and carries news between the main
 * window, the viewer window and the host agent. Run starts a DesktopApp, connects host changes and
 * the end of the context to the main window's mailbox, pumps the event loop, then takes everything
 * down. Meanwhile DesktopApp opens viewer sessions on request and turns their states into banner
 * texts and recent entries. A closed viewer window is parked in retired_ instead of being deleted,
 * since its own code may still be on the call stack.
 */
#include "nativeui/app.h"

#include <fmt/format.h>

#include "core/log.h"
#include "nativeui/app_internal.h"
#include "protocol/session.h"

namespace kavo::nativeui {

DesktopApp::DesktopApp(const core::Context& ctx, std::shared_ptr<agent::HostAgent> host, Backend& backend,
                       AppOptions opts)
    : ctx_(ctx), host_(std::move(host)), backend_(backend), opts_(std::move(opts)) {}

// The threads are moved out under the lock but joined without it, so a finishing worker that needs
// workersMu_ cannot deadlock with the join. Joining in the body also means that no member is
// destroyed while a listed worker still runs.
DesktopApp::~DesktopApp() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    t.join();
  }
}

void DesktopApp::Spawn(std::function<void()> fn) {
  std::lock_guard lock(workersMu_);
  workers_.emplace_back(std::move(fn));
}

core::Status DesktopApp::Start() {
  // May be installed before main_ exists, because DesktopApp::HandleEditKey returns false until
  // the main window is there.
  backend_.SetKeyFilter([this](Window* target, const KeyEvent& k) { return HandleEditKey(target, k); });
  main_ = std::make_unique<MainWindow>(*this);
  if (auto st = main_->Create(); !st) {
    main_.reset();
    return st;
  }
  return {};
}

bool DesktopApp::HandleEditKey(Window* target, const KeyEvent& k) {
  return main_ && main_->Win() != nullptr && main_->HandleEditKey(target, k);
}

void DesktopApp::OpenViewerSession(const std::string& code, const std::string& pin, const std::string& preset) {
  core::Status st;
  if (viewer_) {
    st = viewer_->OpenOrSwitchTab(code, pin, preset);
    if (st) {
      viewer_->Win()->Show();
      viewer_->Win()->Activate();
    }
  } else {
    auto w = std::make_unique<ViewerWindow>(*this);
    // Stored before Create so that Viewer() already returns the new window to code that runs
    // during creation. A failed Create moves it to retired_, whereas a failed tab in an existing
    // viewer leaves that viewer open.
    viewer_ = std::move(w);
    st = viewer_->Create(code, pin, preset);
    if (st) {
      viewer_->Win()->Show();
      viewer_->Win()->Activate();
    } else {
      retired_.push_back(std::move(viewer_));
    }
  }
  if (!st && main_) {
    main_->SetBanner(st.error().Message(), true);
  }
}

void DesktopApp::FocusStudioConnectInput() {
  if (!main_) {
    return;
  }
  main_->SetSettingsOpen(false);
  main_->Win()->Show();
  main_->Win()->Activate();
  main_->FocusRemoteID();
}

void DesktopApp::CloseViewerWindow() {
  if (!viewer_) {
    return;
  }
  // Emptying viewer_ first keeps ownership single: an OnViewerDestroyed call for this window
  // during Destroy finds no match and does not retire it a second time.
  std::unique_ptr<ViewerWindow> w = std::move(viewer_);
  w->DisconnectAll();
  if (w->Win() != nullptr) {
    w->Win()->Destroy();
  }
  retired_.push_back(std::move(w));
}

void DesktopApp::OnViewerDestroyed(ViewerWindow* w) {
  if (viewer_.get() == w) {
    retired_.push_back(std::move(viewer_));
  }
}

void DesktopApp::OnMainDestroyed() { backend_.Quit(); }

void DesktopApp::OnViewerStateForMain(const viewer::Stats& stats) {
  if (!main_) {
    return;
  }
  const int tabs = viewer_ ? viewer_->TabCount() : 0;
  const std::string suffix = tabs > 1 ? fmt::format(" ({} tabs)", tabs) : std::string();
  using viewer::State;
  switch (stats.State) {
    case State::kConnecting:
      main_->SetBanner(stats.StatusText + suffix, false);
      break;
    case State::kWaiting:
      main_->SetBanner("Waiting for approval..." + suffix, false);
      break;
    case State::kConnected: {
      const std::string route = stats.Route.empty() || stats.Route == "RELAY" ? "AFR-RELAY" : stats.Route;
      main_->SetBanner(fmt::format("Connected · {} · {} · {}{}", stats.RemoteHostname,
                                   protocol::FormatCodeSpaced(stats.Code), route, suffix),
                       false);
      // Repeated connected states of one session are recorded once. Just the last key is kept, so
      // the sequence A, B, A records three times. The key is stored before the attempt, so a
      // failed record is not retried on the next state.
      const std::string key = stats.Code + "|" + stats.RemoteHostname;
      if (!stats.Code.empty() && key != lastRecordedKey_) {
        lastRecordedKey_ = key;
        std::string pin;
        if (viewer_) {
          auto [code, tabPin] = viewer_->ActiveCodePin();
          // The reporting session need not be the active tab. When the codes differ the PIN stays
          // empty, so one device's PIN is not stored for another.
          if (code == stats.Code) {
            pin = tabPin;
          }
        }
        if (opts_.Recents) {
          if (auto list = opts_.Recents->RecordWithPin(stats.Code, stats.RemoteHostname, pin)) {
            main_->SetRecents(std::move(*list));
          }
        }
      }
      break;
    }
    case State::kDenied:
      main_->SetBanner((stats.ErrorText.empty() ? "Connection declined." : stats.ErrorText) + suffix, true);
      break;
    case State::kEnded:
      main_->SetBanner((stats.StatusText.empty() ? "Session ended." : stats.StatusText) + suffix, false);
      break;
    case State::kError:
      main_->SetBanner((stats.ErrorText.empty() ? "Connection failed." : stats.ErrorText) + suffix, true);
      break;
    default:
      break;
  }
}

void DesktopApp::Shutdown() {
  CloseViewerWindow();
  host_->KillSession(true);
}

core::Status Run(const core::Context& ctx, std::shared_ptr<agent::HostAgent> host, std::function<void()> cancel,
                 Backend& backend, AppOptions opts) {
  // A derived context lets this function stop the application's own work. It is declared before
  // app and so outlives it.
  core::Context appCtx = core::Context::WithCancel(ctx);
  DesktopApp app(appCtx, host, backend, std::move(opts));
  if (auto st = app.Start(); !st) {
    return st;
  }
  // The callbacks hold the shared mailbox rather than app, so they can run on other threads and
  // never touch a window directly.
  std::shared_ptr<Mailbox> mainBox = app.Main()->GetMailbox();
  host->SetNativeUIActive(true);
  host->SetOnChange([mainBox] { mainBox->Post(UIMessage::kHostChanged, 0); });
  // The context ending closes the main window through its normal path.
  const auto hook = ctx.OnDone([mainBox] { mainBox->Post(UIMessage::kClose, 0); });
  app.Main()->Win()->Show();
  core::Status loop = backend.RunLoop();

  app.Shutdown();
  if (cancel) {
    cancel();
  }
  // Comes before app goes out of scope, because its destructor waits for the workers to end.
  appCtx.Cancel();
  ctx.RemoveOnDone(hook);
  host->SetOnChange({});
  host->SetNativeUIActive(false);
  return loop;
}

}  // namespace kavo::nativeui
