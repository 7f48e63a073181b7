/*
 * Runs the main window: it creates the window and its three edit boxes, turns clicks, keys, timers
 * and posted messages into calls on the host and the app, and keeps the state that is painted.
 * Handlers change st_ and invalidate; OnPaint then draws st_ and stores the hit boxes that
 * HandleClick and OnMouseMove look up. Host data comes in through SyncHostSnapshot, on a
 * one-second timer, on kHostChanged and after host actions taken here. Update work runs in spawned
 * tasks, which touch only update_ under updateMu_ and report back through the mailbox. Create must
 * succeed before the handlers run, because most of them use win_ and the edits unchecked.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "nativeui/app_internal.h"
#include "platform/services.h"
#include "protocol/session.h"

namespace kavo::nativeui {

namespace {
// Cuts spaces, tabs and line ends from both ends and leaves inner ones: " 123 456\n" gives "123
// 456". Blank or empty input gives an empty string.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) {
    return {};
  }
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

MainWindow::MainWindow(DesktopApp& app) : app_(app) {}
MainWindow::~MainWindow() = default;

// Fills st_ before making the window, since the host PIN edit is seeded from the snapshot and the
// first paint reads the same state. A failed window creation returns before any edit, timer or
// task exists.
core::Status MainWindow::Create() {
  Backend& be = app_.GetBackend();
  const int dpi = SaneDpi(be.SystemDpi());
  const Scale s{dpi};
  const Rect work = be.PrimaryWorkArea();
  // Leaves at least 24 pixels of the work area free when the scaled size would not fit. With a
  // work area 900 wide and an unscaled 920, the width is 876 and the left margin 12.
  const int w = std::min(work.W() - 24, s(920));
  const int h = std::min(work.H() - 24, s(560));
  const int x = work.Left + (work.W() - w) / 2;
  const int y = work.Top + (work.H() - h) / 2;

  st_.Snap = app_.Host().GetSnapshot();
  if (auto* svc = app_.Options().Services.get()) {
    st_.AutoStart = svc->IsAutoStartEnabled();
  }
  if (app_.Options().Recents) {
    st_.Recents = app_.Options().Recents->Load();
  }
  st_.Version = app_.Options().Version;
  // Baseline for SyncHostSnapshot, which moves the edits only when HasPin differs from this value.
  lastHasPin_ = st_.Snap.HasPin;

  WindowSpec spec;
  spec.Kind = WindowKind::kStudio;
  spec.Title = "Kavo";
  spec.Outer = {x, y, x + w, y + h};
  spec.MinWidthDIP = 780;
  spec.MinHeightDIP = 480;
  auto made = be.CreateWindow(spec, this);
  if (!made) {
    return core::Error::Wrap("CreateWindowExW(main) failed", made.error());
  }
  win_ = std::move(*made);
  mailbox_ = win_->GetMailbox();
  editHostPin_ = win_->CreateEdit({Font::kMonoStd, 8, true, "4-8 digits", st_.Snap.Pin});
  editRemoteID_ = win_->CreateEdit({Font::kMonoLg, 12, false, "000 000", ""});
  editRemotePin_ = win_->CreateEdit({Font::kMonoStd, 16, true, "PIN", ""});
  // Needs all three edits, because it moves each of them without a null check.
  layoutEdits();
  win_->SetTimer(kTimerSnapshot, 1000);
  if (app_.Options().Updates) {
    // The automatic check waits 1200 ms off the UI thread and is skipped when Wait returns true.
    // It passes manual as false, so finding nothing or failing leaves no note.
    app_.Spawn([this, ctx = app_.Ctx()] {
      if (!ctx.Wait(std::chrono::milliseconds(1200))) {
        RunUpdateCheck(false);
      }
    });
  }
  return {};
}

// Gives a borrowed pointer that the window still owns. It is null for kNone, and for every id
// until Create has made the edits.
EditBox* MainWindow::Edit(EditId id) {
  switch (id) {
    case EditId::kHostPin:
      return editHostPin_.get();
    case EditId::kRemoteID:
      return editRemoteID_.get();
    case EditId::kRemotePin:
      return editRemotePin_.get();
    default:
      return nullptr;
  }
}

// The frames depend on client size, DPI and whether a PIN is set, so this must run again whenever
// one of them changes. A missing window or a zero client width leaves the edits where they are.
void MainWindow::layoutEdits() {
  if (!win_ || win_->ClientWidth() <= 0) {
    return;
  }
  const int dpi = win_->Dpi();
  const MainLayout l = ComputeMainLayout(win_->ClientWidth(), win_->ClientHeight(), dpi, st_.Snap.HasPin);
  const EditPlacement p = PlaceEdits(l, dpi);
  editHostPin_->Move(p.HostPin);
  editRemoteID_->Move(p.RemoteID);
  editRemotePin_->Move(p.RemotePin);
}

void MainWindow::SetBanner(std::string text, bool err) {
  st_.ViewerBanner = std::move(text);
  st_.ViewerBannerErr = err;
  if (win_) {
    win_->Invalidate();
  }
}

void MainWindow::SetRecents(std::vector<RecentEntry> r) {
  st_.Recents = std::move(r);
  if (win_) {
    win_->Invalidate();
  }
}

// The early return makes repeated calls free, which SyncHostSnapshot relies on when it closes
// settings on every sync with a request pending.
void MainWindow::SetSettingsOpen(bool open) {
  if (st_.SettingsOpen == open) {
    return;
  }
  st_.SettingsOpen = open;
  // The hovered id belongs to the view being left, so it is dropped until the mouse moves again.
  st_.HoverID.clear();
  // The edits are separate controls, not part of the painted picture, so they must be hidden or
  // they would stay on top of the settings view.
  for (EditBox* e : {editHostPin_.get(), editRemoteID_.get(), editRemotePin_.get()}) {
    e->SetVisible(!open);
  }
  // Moves the focus off an edit that has just been hidden.
  if (open) {
    win_->FocusSelf();
  }
  win_->Invalidate();
}

void MainWindow::FocusRemoteID() {
  if (editRemoteID_) {
    editRemoteID_->Focus();
    win_->Invalidate();
  }
}

// Replaces the whole snapshot, so references into the old st_.Snap do not survive this call.
// Callers that need a viewer id afterwards must hold a copy.
void MainWindow::SyncHostSnapshot() {
  st_.Snap = app_.Host().GetSnapshot();
  // Setting or clearing a PIN changes the layout, so the edits have to follow the painted frames.
  if (st_.Snap.HasPin != lastHasPin_) {
    lastHasPin_ = st_.Snap.HasPin;
    layoutEdits();
  }
  // A waiting request forces the main view back. Reopening settings while it still waits lasts
  // only until the next sync.
  if (!st_.Snap.Pending.empty()) {
    SetSettingsOpen(false);
    const std::string& id = st_.Snap.Pending.front().ViewerID;
    // Alerts once per request at the front of the queue instead of once a second. Remembering the
    // id is what stops the repeat.
    if (id != flashedPendingID_) {
      flashedPendingID_ = id;
      win_->FlashAlert();
    }
  } else {
    // Forgetting the id once the queue is empty lets the same viewer raise a new alert with a
    // later request.
    flashedPendingID_.clear();
  }
  win_->Invalidate();
}

// Shows a short message that the kTimerFeedback handler clears after ms milliseconds. The PIN,
// startup and elevation actions share this one slot, so a newer message replaces an older one.
void MainWindow::feedback(std::string text, bool err, int ms) {
  st_.PinFeedback = std::move(text);
  st_.PinFeedbackErr = err;
  win_->SetTimer(kTimerFeedback, ms);
  win_->Invalidate();
}

// Returns true when the key was used up here and false to let it pass on. Key releases always
// pass.
bool MainWindow::HandleEditKey(Window* target, const KeyEvent& k) {
  if (!k.Down) {
    return false;
  }
  // Checked before the target test, so Escape closes settings whichever window the key was aimed
  // at. Other keys pass, and the Return and Tab handling below is off while settings are open.
  if (st_.SettingsOpen) {
    if (k.VK == vk::kEscape) {
      SetSettingsOpen(false);
      return true;
    }
    return false;
  }
  if (target != win_.get()) {
    return false;
  }
  if (k.VK == vk::kReturn) {
    // Return acts on the group that holds the focus: either remote box connects, the host PIN box
    // saves the PIN.
    if (editRemoteID_->HasFocus() || editRemotePin_->HasFocus()) {
      triggerConnect();
      return true;
    }
    if (editHostPin_->HasFocus()) {
      triggerSetPin();
      return true;
    }
    return false;
  }
  if (k.VK == vk::kTab) {
    EditBox* order[3] = {editHostPin_.get(), editRemoteID_.get(), editRemotePin_.get()};
    int cur = -1;
    for (int i = 0; i < 3; ++i) {
      if (order[i]->HasFocus()) {
        cur = i;
      }
    }
    if (cur < 0) {
      return false;
    }
    // Adding 2 modulo 3 is one step back. From box 0, Tab goes to 1 and Shift+Tab to 2; from box
    // 2, Tab wraps to 0.
    const int next = (cur + (k.Shift ? 2 : 1)) % 3;
    order[next]->Focus();
    win_->Invalidate();
    return true;
  }
  return false;
}

void MainWindow::triggerCopyID() {
  if (st_.Snap.Code.empty()) {
    return;
  }
  if (auto clip = app_.Options().Clipboard) {
    (void)clip->SetText(protocol::FormatCodeSpaced(st_.Snap.Code));
  }
  st_.CopiedFlash = true;
  win_->SetTimer(kTimerCopied, 1600);
  win_->Invalidate();
}

// An empty box is valid input and clears the PIN. Length is tested before content, so "12a" gets
// the length message and "12a4" the digits message.
void MainWindow::triggerSetPin() {
  const std::string pin = trim(editHostPin_->Text());
  if (!pin.empty() && (pin.size() < 4 || pin.size() > 8)) {
    feedback("Use 4-8 digits", true, 2600);
    return;
  }
  if (!std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    feedback("Digits only", true, 2600);
    return;
  }
  app_.Host().SetPin(pin);
  if (app_.Options().SaveHostConfig) {
    (void)app_.Options().SaveHostConfig(app_.Host().Code(), pin);
  }
  feedback(pin.empty() ? "PIN cleared" : "PIN saved", false, 2000);
  // Syncs at once so that the new HasPin reaches the layout without waiting for the timer.
  SyncHostSnapshot();
}

void MainWindow::triggerClearPin() {
  editHostPin_->SetText("");
  app_.Host().SetPin("");
  if (app_.Options().SaveHostConfig) {
    (void)app_.Options().SaveHostConfig(app_.Host().Code(), "");
  }
  feedback("PIN cleared", false, 2000);
  SyncHostSnapshot();
}

void MainWindow::triggerConnect() { connectToCode(trim(editRemoteID_->Text()), trim(editRemotePin_->Text())); }

// Shared by the Connect action and the recent entries. Input that does not normalize puts the
// focus back in the ID box; this machine's own code is refused before a session opens.
void MainWindow::connectToCode(const std::string& codeText, const std::string& pin) {
  auto code = protocol::NormalizeCode(codeText);
  if (!code) {
    SetBanner("Enter a 6-digit Kavo ID", true);
    editRemoteID_->Focus();
    return;
  }
  if (*code == st_.Snap.Code) {
    SetBanner("Cannot connect to this machine's own ID", true);
    return;
  }
  SetBanner(fmt::format("Connecting to {}...", protocol::FormatCodeSpaced(*code)), false);
  app_.OpenViewerSession(*code, pin, st_.SelectedPreset);
}

// Blocks while the service answers, so callers run it in a spawned task. The lock is held only
// around the field updates, never during Check, because OnPaint takes the same lock on the UI
// thread.
void MainWindow::RunUpdateCheck(bool manual) {
  {
    std::lock_guard lock(updateMu_);
    // Checking doubles as the claim on the work: it is tested and set under one lock, so two
    // checks cannot overlap, nor can one start during an install.
    if (update_.Checking || update_.Installing) {
      return;
    }
    update_.Checking = true;
    if (manual) {
      update_.Note = "Checking...";
      update_.NoteErr = false;
    }
  }
  mailbox_->Post(UIMessage::kUpdateState, 0);
  // Stands as the result when no update service is set, so a manual check then ends in the failure
  // branch.
  core::Result<std::optional<std::string>> res = core::Error("no updater in this build");
  if (auto svc = app_.Options().Updates) {
    res = svc->Check(app_.Ctx());
  }
  {
    std::lock_guard lock(updateMu_);
    update_.Checking = false;
    if (res && res->has_value()) {
      update_.Avail = true;
      update_.AvailVersion = **res;
      update_.Note.clear();
    } else if (res) {
      update_.Avail = false;
      if (manual) {
        update_.Note = "Up to date";
        update_.NoteErr = false;
      }
    } else if (manual) {
      update_.Note = "Update check failed";
      update_.NoteErr = true;
    }
  }
  // Parameter 1 starts the timer that clears the note; the earlier post with 0 only repaints.
  mailbox_->Post(UIMessage::kUpdateState, 1);
}

void MainWindow::triggerInstallUpdate() {
  auto svc = app_.Options().Updates;
  {
    std::lock_guard lock(updateMu_);
    // Test and set share one lock, so a second click cannot start a second install. It also needs
    // an earlier check to have found a version.
    if (update_.Installing || !update_.Avail || !svc) {
      return;
    }
    update_.Installing = true;
    update_.Pct = 0;
    update_.Note.clear();
  }
  mailbox_->Post(UIMessage::kUpdateState, 0);
  app_.Spawn([this, svc, ctx = app_.Ctx()] {
    int last = -1;
    core::Status st = svc->Install(ctx, [&](std::int64_t done, std::int64_t total) {
      // Capped at 99 so the bar does not show 100 before Install returns: 50 of 200 gives 25, 200
      // of 200 gives 99. An unknown total of zero or less gives 0 and avoids the division.
      const int pct = total > 0 ? static_cast<int>(std::min<std::int64_t>(done * 100 / total, 99)) : 0;
      // Posts on a changed percentage only, which keeps frequent progress calls from flooding the
      // mailbox.
      if (pct != last) {
        last = pct;
        {
          std::lock_guard lock(updateMu_);
          update_.Pct = pct;
        }
        mailbox_->Post(UIMessage::kUpdateState, 0);
      }
    });
    if (!st) {
      {
        std::lock_guard lock(updateMu_);
        // Avail stays set, so the install can be tried again. After a success Installing stays
        // true, since the window is about to close.
        update_.Installing = false;
        update_.Note = "Update failed";
        update_.NoteErr = true;
      }
      mailbox_->Post(UIMessage::kUpdateState, 1);
      return;
    }
    mailbox_->Post(UIMessage::kClose, 0);
  });
}

// Looks the point up in the boxes of the last paint, so the click matches the picture on screen
// even if the state has changed since. Each action therefore checks the current state again.
void MainWindow::HandleClick(int x, int y) {
  const std::string id = HitTest(hits_, x, y);
  auto& host = app_.Host();
  if (id.empty()) {
    if (!st_.SettingsOpen) {
      // No hit box here, but the point may lie in the frame around an edit, which is larger than
      // the edit itself. Clicking that border focuses the edit inside it.
      const MainLayout l = ComputeMainLayout(win_->ClientWidth(), win_->ClientHeight(), win_->Dpi(), st_.Snap.HasPin);
      if (l.HostPinBox.Contains(x, y)) {
        editHostPin_->Focus();
      } else if (l.RemoteIDBox.Contains(x, y)) {
        editRemoteID_->Focus();
      } else if (l.RemotePinBox.Contains(x, y)) {
        editRemotePin_->Focus();
      }
      win_->Invalidate();
    }
    return;
  }
  auto firstPending = [&]() -> std::string {
    return st_.Snap.Pending.empty() ? std::string() : st_.Snap.Pending.front().ViewerID;
  };
  if (id == "toggle_settings") {
    SetSettingsOpen(!st_.SettingsOpen);
  } else if (id == "close_settings") {
    SetSettingsOpen(false);
  } else if (id == "toggle_autostart") {
    auto* svc = app_.Options().Services.get();
    core::Status r = svc ? svc->SetAutoStart(!st_.AutoStart) : core::Status(core::Error("no system services"));
    if (!r) {
      feedback("Could not change startup setting", true, 2200);
    } else {
      const bool was = st_.AutoStart;
      st_.AutoStart = !was;
      feedback(was ? "Startup disabled" : "Starts with Windows", false, 2200);
    }
  } else if (id == "switch_host_monitor") {
    const int n = static_cast<int>(st_.Snap.Monitors.size());
    if (n > 1) {
      // Steps through the monitors and wraps: with three, index 2 goes to 0.
      host.SelectMonitor((st_.Snap.ActiveMonitor + 1) % n);
      SyncHostSnapshot();
    }
  } else if (id == "elevate_admin") {
    if (!st_.Snap.IsElevated) {
      auto* svc = app_.Options().Services.get();
      core::Status r = svc ? svc->RelaunchElevated(st_.Snap.Code) : core::Status(core::Error("no system services"));
      if (!r) {
        feedback("Administrator elevation cancelled", true, 2200);
      } else {
        // Reached only once the relaunch succeeded; the close is posted so it runs from the
        // message handler, not inside this click.
        host.KillSession(false);
        mailbox_->Post(UIMessage::kClose, 0);
      }
    }
  } else if (id == "install_update") {
    triggerInstallUpdate();
  } else if (id == "check_update") {
    app_.Spawn([this] { RunUpdateCheck(true); });
  } else if (id == "copy_id") {
    triggerCopyID();
  } else if (id == "set_pin") {
    triggerSetPin();
  } else if (id == "clear_pin") {
    triggerClearPin();
  } else if (id == "allow_control" || id == "allow_view" || id == "deny_viewer") {
    const std::string v = firstPending();
    if (!v.empty()) {
      host.Decide(v, id == "allow_control" ? "control" : (id == "allow_view" ? "view_only" : "deny"));
      SyncHostSnapshot();
    }
  } else if (id == "kill_session") {
    host.KillSession(false);
    SyncHostSnapshot();
  } else if (id.starts_with("baton:")) {
    const std::string v = id.substr(6);
    auto it = std::find_if(st_.Snap.ActiveViewers.begin(), st_.Snap.ActiveViewers.end(),
                           [&](const agent::ViewerSummary& s) { return s.ViewerID == v; });
    // The baton works as a toggle: a viewer in control drops to view only, any other id is handed
    // control.
    if (it != st_.Snap.ActiveViewers.end() && it->Mode == "control") {
      host.SetViewerMode(v, "view_only");
    } else if (!v.empty()) {
      host.PassControl(v);
    }
    SyncHostSnapshot();
  } else if (id.starts_with("kick:")) {
    const std::string v = id.substr(5);
    if (!v.empty()) {
      host.KickViewer(v);
    }
    SyncHostSnapshot();
  } else if (id == "preset_saver" || id == "preset_balanced" || id == "preset_crisp") {
    st_.SelectedPreset = id.substr(7);
    win_->Invalidate();
  } else if (id == "connect_kavo") {
    triggerConnect();
  } else if (id.starts_with("recent_")) {
    const std::string rest = id.substr(7);
    // Digits only and at most six of them, so stoul cannot throw. The index is still checked
    // against the list, which may have shrunk since the paint.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        rest.size() > 6) {
      return;
    }
    const std::size_t i = std::stoul(rest);
    if (i >= st_.Recents.size()) {
      return;
    }
    // A copy, because connectToCode takes references and the list can be replaced through
    // SetRecents.
    const RecentEntry e = st_.Recents[i];
    editRemoteID_->SetText(protocol::FormatCodeSpaced(e.Code));
    editRemotePin_->SetText(e.Pin);
    connectToCode(e.Code, e.Pin);
  }
}

// Copies update_ under the lock and paints after releasing it, so a task reporting progress never
// waits for drawing. Focus is read from the edits on each paint, not tracked.
void MainWindow::OnPaint(Canvas& c) {
  {
    std::lock_guard lock(updateMu_);
    st_.Update = update_;
  }
  st_.Focused = EditId::kNone;
  if (editHostPin_ && editHostPin_->HasFocus()) {
    st_.Focused = EditId::kHostPin;
  } else if (editRemoteID_ && editRemoteID_->HasFocus()) {
    st_.Focused = EditId::kRemoteID;
  } else if (editRemotePin_ && editRemotePin_->HasFocus()) {
    st_.Focused = EditId::kRemotePin;
  }
  hits_ = PaintMain(c, st_, win_->ClientWidth(), win_->ClientHeight(), win_->Dpi());
}

void MainWindow::OnSize() {
  layoutEdits();
  win_->Invalidate();
}

void MainWindow::OnDpiChanged(int) {
  layoutEdits();
  win_->Invalidate();
}

void MainWindow::OnMouseMove(int x, int y) {
  const std::string id = HitTest(hits_, x, y);
  win_->SetCursor(id.empty() ? Cursor::kArrow : Cursor::kHand);
  // Repaints only when the pointer enters or leaves a box, not on every move.
  if (id != st_.HoverID) {
    st_.HoverID = id;
    win_->Invalidate();
  }
}

void MainWindow::OnMouseLeave() {
  if (!st_.HoverID.empty()) {
    st_.HoverID.clear();
    win_->Invalidate();
  }
}

void MainWindow::OnMouseButton(MouseButton b, bool down, int x, int y) {
  if (b == MouseButton::kLeft && down) {
    HandleClick(x, y);
  }
}

void MainWindow::OnEditFocus() { win_->Invalidate(); }

// The copied, feedback and note timers stop themselves on their first tick; kTimerSnapshot keeps
// running as the regular sync.
void MainWindow::OnTimer(int id) {
  switch (id) {
    case kTimerCopied:
      win_->KillTimer(id);
      st_.CopiedFlash = false;
      win_->Invalidate();
      break;
    case kTimerFeedback:
      win_->KillTimer(id);
      st_.PinFeedback.clear();
      win_->Invalidate();
      break;
    case kTimerSnapshot:
      SyncHostSnapshot();
      break;
    case kTimerUpdateNote:
      win_->KillTimer(id);
      {
        std::lock_guard lock(updateMu_);
        update_.Note.clear();
      }
      win_->Invalidate();
      break;
    default:
      break;
  }
}

void MainWindow::OnMessage(UIMessage m, std::int64_t param) {
  switch (m) {
    case UIMessage::kHostChanged:
      SyncHostSnapshot();
      break;
    case UIMessage::kUpdateState:
      if (param == 1) {
        win_->SetTimer(kTimerUpdateNote, 3200);
      }
      win_->Invalidate();
      break;
    case UIMessage::kClose:
      OnCloseRequest();
      break;
    default:
      win_->Invalidate();
      break;
  }
}

// Ends the viewer window and the host session before destroying the main window. The user's close,
// a finished install and a relaunch with elevation can all end here.
void MainWindow::OnCloseRequest() {
  if (!win_) {
    return;
  }
  app_.CloseViewerWindow();
  app_.Host().KillSession(true);
  win_->Destroy();
}

void MainWindow::OnDestroyed() {
  // Stops the timers before the app hears of the end, so no tick reaches a destroyed window.
  for (int id : {kTimerCopied, kTimerFeedback, kTimerSnapshot, kTimerUpdateNote}) {
    win_->KillTimer(id);
  }
  app_.OnMainDestroyed();
}

}  // namespace kavo::nativeui
