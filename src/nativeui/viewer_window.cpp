/*
 * Runs one viewer window that holds several remote sessions as tabs and shows one of them at a
 * time. Client callbacks touch only a shared block with the mailbox, the active tab's id and the
 * toast, and post messages that OnMessage handles on the UI thread. From there state changes reach
 * the title and the keyboard capture, and a paint uploads the active client's framebuffer and
 * draws the chrome over it. Mouse and key events that the chrome doesn't take go to input_, which
 * sends them back through the Send methods at the end to the active client.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "nativeui/app_internal.h"
#include "protocol/session.h"

namespace kavo::nativeui {

using viewer::State;

ViewerWindow::ViewerWindow(DesktopApp& app) : app_(app), shared_(std::make_shared<Shared>()), input_(*this) {}

// Covers a window that goes away without a close request; after OnCloseRequest the tab list is
// already empty and this only publishes id 0 again.
ViewerWindow::~ViewerWindow() { DisconnectAll(); }

// Centres the window in the work area, then opens the first tab. If that tab fails, the window is
// destroyed again and the error returned, so no window stays without a session.
core::Status ViewerWindow::Create(const std::string& code, const std::string& pin, const std::string& preset) {
  Backend& be = app_.GetBackend();
  const int dpi = SaneDpi(be.SystemDpi());
  const Scale s{dpi};
  const Rect work = be.PrimaryWorkArea();
  // A small screen keeps a margin: a 1280 x 720 work area at 96 dpi gives 1260 x 700 placed at 10,
  // 10.
  const int w = std::min(work.W() - 20, s(1280));
  const int h = std::min(work.H() - 20, s(780));
  const int x = work.Left + (work.W() - w) / 2;
  const int y = work.Top + (work.H() - h) / 2;
  WindowSpec spec;
  spec.Kind = WindowKind::kViewer;
  spec.Title = fmt::format("{} - Kavo", protocol::FormatCodeSpaced(code));
  spec.Outer = {x, y, x + w, y + h};
  spec.MinWidthDIP = 640;
  spec.MinHeightDIP = 400;
  auto made = be.CreateWindow(spec, this);
  if (!made) {
    return core::Error::Wrap("CreateWindowExW(viewer) failed", made.error());
  }
  win_ = std::move(*made);
  // The mailbox must be in the shared block before the first tab opens, because the client
  // callbacks post through it and drop the message while it is null.
  shared_->mailbox = win_->GetMailbox();
  video_ = win_->CreateVideoSurface();
  if (auto st = OpenOrSwitchTab(code, pin, preset); !st) {
    win_->Destroy();
    return st;
  }
  return {};
}

// Null when the index points at no tab, as after the last one is closed. The pointer is borrowed
// from the tab, so use it at once and don't keep it across a change of tabs_.
viewer::Client* ViewerWindow::activeClient() const {
  if (activeTab_ < 0 || activeTab_ >= static_cast<int>(tabs_.size())) {
    return nullptr;
  }
  return tabs_[static_cast<std::size_t>(activeTab_)].client.get();
}

std::pair<std::string, std::string> ViewerWindow::ActiveCodePin() const {
  if (activeTab_ < 0 || activeTab_ >= static_cast<int>(tabs_.size())) {
    return {};
  }
  const Tab& t = tabs_[static_cast<std::size_t>(activeTab_)];
  return {t.code, t.pin};
}

// Stores the id that the client callbacks compare with their own. It has to run after the active
// tab changes, else frames of the shown tab bring no repaint; 0 is stored when no tab is active.
void ViewerWindow::publishActive() {
  const bool ok = activeTab_ >= 0 && activeTab_ < static_cast<int>(tabs_.size());
  shared_->activeTabID.store(ok ? tabs_[static_cast<std::size_t>(activeTab_)].id : 0);
}

ViewerState ViewerWindow::viewState() const {
  ViewerState st;
  for (const Tab& t : tabs_) {
    st.Tabs.push_back({t.codeSpaced, t.client ? t.client->GetStats() : viewer::Stats{}});
  }
  st.ActiveTab = activeTab_;
  st.BarVisible = barVisible_;
  st.Fullscreen = fullscreen_;
  st.KeysPaused = input_.KeysPaused();
  st.HoverID = hoverID_;
  {
    // toastVia can write these from a worker thread, so they are copied under the lock.
    std::lock_guard lock(shared_->toastMu);
    st.ToastText = shared_->toastText;
    st.ToastIsError = shared_->toastErr;
  }
  return st;
}

// Keeps one tab for each code. A live one is only brought to the front, with the given pin and
// preset ignored; a finished one is removed and replaced by a new tab at the end of the strip.
core::Status ViewerWindow::OpenOrSwitchTab(const std::string& code, const std::string& pin, const std::string& preset) {
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i].code != code) {
      continue;
    }
    if (tabs_[i].client && !IsFinished(tabs_[i].client->GetStats().State)) {
      SwitchTab(static_cast<int>(i));
      return {};
    }
    if (tabs_[i].client) {
      tabs_[i].client->Disconnect();
    }
    tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(i));
    // Removing the last entry can leave the index one past the end. With the list empty it becomes
    // 0, which activeClient still rejects.
    if (activeTab_ >= static_cast<int>(tabs_.size())) {
      activeTab_ = std::max(static_cast<int>(tabs_.size()) - 1, 0);
    }
    break;
  }
  Tab tab;
  tab.id = ++nextTabID_;
  tab.code = code;
  tab.codeSpaced = protocol::FormatCodeSpaced(code);
  tab.pin = pin;
  tab.preset = preset;
  agent::HostAgent& host = app_.Host();
  viewer::Config cfg;
  cfg.RelayWSBase = host.RelayWSBase();
  cfg.Code = code;
  cfg.ViewerName = host.Hostname();
  cfg.Pin = pin;
  cfg.InitialPreset = preset;
  cfg.DisableLAN = app_.Options().DisableViewerLAN;
  cfg.DisableRTC = app_.Options().DisableViewerRTC;

  viewer::Callbacks cb;
  const int id = tab.id;
  // The callbacks hold the shared block and not this window, so a late call still finds valid
  // memory. They carry the tab's id because an index shifts when another tab closes.
  std::shared_ptr<Shared> sh = shared_;
  std::shared_ptr<platform::Clipboard> clip = app_.Options().Clipboard;
  auto toast = [sh](std::string text, bool err) { toastVia(*sh, std::move(text), err); };
  // Frames of tabs in the background cause no repaint. State changes are posted whichever tab they
  // come from, and onStateMessage sorts them by id.
  cb.OnFrame = [sh, id](const protocol::FrameHeader&) {
    if (sh->activeTabID.load() == id && sh->mailbox) {
      sh->mailbox->Post(UIMessage::kInvalidate, 0);
    }
  };
  cb.OnStateChange = [sh, id](const viewer::Stats&) {
    if (sh->mailbox) {
      sh->mailbox->Post(UIMessage::kViewerState, id);
    }
  };
  // Only the tab on screen writes the local clipboard, and empty text is dropped so that it
  // doesn't wipe the present content.
  cb.OnClipboard = [sh, id, clip, toast](const std::string& text) {
    if (sh->activeTabID.load() == id && clip && !text.empty()) {
      (void)clip->SetText(text);
      toast("Clipboard synced from remote", false);
    }
  };
  cb.OnFileDropAck = [toast](bool ok, const std::string& name, const std::string&, const std::string& error) {
    if (ok) {
      toast(fmt::format("Sent {}", name), false);
    } else {
      toast(error.empty() ? "File transfer failed" : error, true);
    }
  };
  cb.OnNotice = [sh, id, toast](const std::string& text) {
    if (sh->activeTabID.load() == id) {
      toast(text, false);
    }
  };
  auto client = viewer::Client::New(cfg, cb);
  if (!client) {
    return client.error();
  }
  tab.client = std::move(*client);
  viewer::Client* raw = tab.client.get();
  tabs_.push_back(std::move(tab));
  // The tab is listed and its id published before Start, so the first frame already passes the
  // activeTabID check. raw stays valid because the tab owns the client.
  SwitchTab(static_cast<int>(tabs_.size()) - 1);
  raw->Start(app_.Ctx());
  return {};
}

void ViewerWindow::SwitchTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) {
    return;
  }
  if (index != activeTab_) {
    // Held keys belong to the session being left, so they are released while activeTab_ still
    // points at it: input_ sends through the active client.
    input_.ReleaseAllPressedKeys(activeClient() != nullptr);
    input_.ForgetButtons();
    activeTab_ = index;
  }
  afterActiveChange();
}

void ViewerWindow::afterActiveChange() {
  publishActive();
  // The video surface may still hold another session's picture, so the next upload must copy the
  // whole frame and not only its dirty rows.
  forceFullPaint_ = true;
  if (auto* c = activeClient()) {
    updateTitle();
    app_.OnViewerStateForMain(c->GetStats());
  }
  win_->Invalidate();
}

void ViewerWindow::CloseTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) {
    return;
  }
  input_.ReleaseAllPressedKeys(activeClient() != nullptr);
  // The client is kept alive past the erase, so it is disconnected when its tab has already left
  // the list.
  std::shared_ptr<viewer::Client> gone = std::move(tabs_[static_cast<std::size_t>(index)].client);
  tabs_.erase(tabs_.begin() + index);
  if (gone) {
    gone->Disconnect();
  }
  gone.reset();
  if (tabs_.empty()) {
    publishActive();
    // The close goes through the mailbox so that the window is destroyed on a later turn of the
    // loop, not inside the click handler that led here.
    shared_->mailbox->Post(UIMessage::kClose, 0);
    return;
  }
  // Keeps the same tab active where possible. With three tabs and 1 active, closing 0 makes it 0;
  // closing 1 leaves the index, which now means the next tab; with 2 active, closing any one gives
  // 1.
  if (activeTab_ >= static_cast<int>(tabs_.size())) {
    activeTab_ = static_cast<int>(tabs_.size()) - 1;
  } else if (index < activeTab_) {
    --activeTab_;
  }
  afterActiveChange();
}

// Keys are released first, while the clients can still send. A second call finds no tabs and only
// publishes 0.
void ViewerWindow::DisconnectAll() {
  if (!tabs_.empty()) {
    input_.ReleaseAllPressedKeys(activeClient() != nullptr);
  }
  for (Tab& t : tabs_) {
    if (t.client) {
      t.client->Disconnect();
    }
  }
  tabs_.clear();
  publishActive();
}

// Takes the shared block and no window, so worker threads can call it. The text waits in the
// block, where a newer toast replaces it, and the message only makes the UI thread start the timer
// and repaint.
void ViewerWindow::toastVia(Shared& sh, std::string text, bool err) {
  {
    std::lock_guard lock(sh.toastMu);
    sh.toastText = std::move(text);
    sh.toastErr = err;
  }
  if (sh.mailbox) {
    sh.mailbox->Post(UIMessage::kViewerToast, 0);
  }
}

void ViewerWindow::PostToast(std::string text, bool err) { toastVia(*shared_, std::move(text), err); }

void ViewerWindow::updateTitle() { win_->SetTitle(ViewerTitle(viewState())); }

void ViewerWindow::ToggleFullscreen() {
  if (!fullscreen_) {
    // If the window refuses, the flags stay as they were and the bar remains visible.
    if (!win_->SetFullscreen(true)) {
      return;
    }
    fullscreen_ = true;
    barVisible_ = false;
    fsBarHoverShown_ = false;
    PostToast("Fullscreen · Move cursor to top edge for bar, or press F11", false);
  } else {
    win_->SetFullscreen(false);
    fullscreen_ = false;
    fsBarHoverShown_ = false;
    barVisible_ = true;
  }
  win_->Invalidate();
}

void ViewerWindow::onStateMessage(int tabID) {
  viewer::Client* c = activeClient();
  // The message names the tab by id, as its index may have moved since the post. A tab that isn't
  // active, or is gone, gets only a repaint.
  if (c == nullptr || tabs_[static_cast<std::size_t>(activeTab_)].id != tabID) {
    win_->Invalidate();
    return;
  }
  Tab& t = tabs_[static_cast<std::size_t>(activeTab_)];
  const viewer::Stats stats = c->GetStats();
  if (stats.ActiveMonitor != t.lastMonitor) {
    t.lastMonitor = stats.ActiveMonitor;
    forceFullPaint_ = true;
  }
  // lastState makes this run once for each change, so further messages in the same finished state
  // bring no second toast.
  if (stats.State != t.lastState) {
    t.lastState = stats.State;
    if (IsFinished(stats.State)) {
      input_.ReleaseAllPressedKeys(true);
      input_.ForgetButtons();
      if (fullscreen_) {
        ToggleFullscreen();
      }
      barVisible_ = true;
      fsBarHoverShown_ = false;
      PostToast(!stats.ErrorText.empty()    ? stats.ErrorText
                : !stats.StatusText.empty() ? stats.StatusText
                                            : std::string("Host ended the session."),
                true);
    }
  }
  // Comes after the state handling because capture depends on it: a finished session gives the
  // keyboard back to the desktop.
  updateKeyboardCapture();
  updateTitle();
  app_.OnViewerStateForMain(stats);
  win_->Invalidate();
}

void ViewerWindow::HandleChromeClick(const std::string& id) {
  // Accepts one to six digits and gives -1 for the rest, so stoi can neither throw nor overflow:
  // "12" gives 12, while "-1" and "1234567" give -1.
  auto parseIndex = [](std::string_view rest) -> int {
    if (rest.empty() || rest.size() > 6 ||
        !std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return -1;
    }
    return std::stoi(std::string(rest));
  };
  if (id == "add_kavo") {
    app_.FocusStudioConnectInput();
    return;
  }
  if (id == "reconnect_tab") {
    if (activeTab_ < static_cast<int>(tabs_.size())) {
      const Tab& t = tabs_[static_cast<std::size_t>(activeTab_)];
      forceFullPaint_ = true;
      // Copies, not references: OpenOrSwitchTab erases the finished tab, which would leave t
      // dangling while the strings are still in use.
      const std::string code = t.code, pin = t.pin, preset = t.preset;
      if (auto st = OpenOrSwitchTab(code, pin, preset); !st) {
        PostToast(st.error().Message(), true);
      }
    }
    return;
  }
  if (id.starts_with("closetab_")) {
    if (int i = parseIndex(std::string_view(id).substr(9)); i >= 0) {
      CloseTab(i);
    }
    return;
  }
  if (id.starts_with("tab_")) {
    if (int i = parseIndex(std::string_view(id).substr(4)); i >= 0) {
      SwitchTab(i);
    }
    return;
  }
  viewer::Client* c = activeClient();
  if (c == nullptr) {
    return;
  }
  if (id == "send_file") {
    auto path = app_.GetBackend().OpenFileDialog(win_.get(), "Send File to Remote Desktop (Max 4 MB)");
    if (!path) {
      return;
    }
    // Posted before the worker starts, so an error toast from SendFile replaces this one and not
    // the other way round.
    PostToast(fmt::format("Sending {}...", std::filesystem::path(*path).filename().string()), false);
    // The worker shares the client, so closing the tab meanwhile is safe.
    app_.Spawn([sh = shared_, c = tabs_[static_cast<std::size_t>(activeTab_)].client, p = *path] {
      core::Status st = c->SendFile(p);
      if (!st) {
        toastVia(*sh, st.error().Message(), true);
      }
    });
  } else if (id == "sync_clip") {
    auto clip = app_.Options().Clipboard;
    if (!clip) {
      PostToast("Clipboard unavailable", true);
      return;
    }
    auto text = clip->GetText();
    if (!text || text->empty()) {
      PostToast("Clipboard is empty", true);
      return;
    }
    if (auto st = c->SendClipboard(*text); !st) {
      PostToast(st.error().Message(), true);
    } else {
      PostToast("Clipboard sent", false);
    }
  } else if (id == "disconnect") {
    CloseTab(activeTab_);
  } else if (id == "fullscreen") {
    ToggleFullscreen();
  } else if (id == "req_control") {
    (void)c->SendRequestControl();
    PostToast("Requested input control from host", false);
  } else if (id == "preset_crisp") {
    (void)c->SendQuality("crisp");
    PostToast("Stream: High", false);
  } else if (id == "preset_balanced") {
    (void)c->SendQuality("balanced");
    PostToast("Stream: Auto", false);
  } else if (id == "preset_saver") {
    (void)c->SendQuality("saver");
    PostToast("Stream: Low Data", false);
  } else if (id == "android_back" || id == "android_home" || id == "android_recents") {
    (void)c->SendCombo({id});
  } else if (id == "switch_monitor") {
    const viewer::Stats stats = c->GetStats();
    const int n = static_cast<int>(stats.Monitors.size());
    if (n >= 2) {
      // Steps through the monitors in a ring: with three of them, 0 leads to 1 and 2 back to 0.
      // With fewer than two the button does nothing.
      if (auto st = c->SelectMonitor((stats.ActiveMonitor + 1) % n); !st) {
        PostToast(st.error().Message(), true);
      } else {
        forceFullPaint_ = true;
        win_->Invalidate();
      }
    }
  }
}

namespace {
// Fills area except inner.
void fillAround(Canvas& c, Rect area, Rect inner, Color col) {
  // The top and bottom strips take the full width, the side strips only the height of inner, so no
  // pixel is filled twice. A picture as tall as the area leaves just the two sides.
  c.FillRect({area.Left, area.Top, area.Right, inner.Top}, col);
  c.FillRect({area.Left, inner.Bottom, area.Right, area.Bottom}, col);
  c.FillRect({area.Left, inner.Top, inner.Left, inner.Bottom}, col);
  c.FillRect({inner.Right, inner.Top, area.Right, inner.Bottom}, col);
}
}  // namespace

void ViewerWindow::OnPaint(Canvas& c) {
  const int W = win_->ClientWidth();
  const int H = win_->ClientHeight();
  if (W <= 0 || H <= 0) {
    return;
  }
  hits_.clear();
  const ViewerState st = viewState();
  const Rect area = VideoArea(st, W, H, win_->Dpi());
  bool presented = false;
  viewer::Client* client = activeClient();
  const viewer::State state =
      st.Tabs.empty() ? State::kIdle : st.Tabs[static_cast<std::size_t>(activeTab_)].Stats.State;
  Rect dest;
  bool smooth = false;
  bool uploaded = false;
  if (client != nullptr && !IsFinished(state) && video_) {
    // The framebuffer is used only inside the callback, which copies it to the surface; placing
    // and presenting it can wait until afterwards.
    client->WithFramebufferUpdate(
        [&](int fw, int fh, bool dirtyFull, int minY, int rows, bool refine, std::span<const std::uint8_t> px) {
          uploaded = video_->Upload(fw, fh, px, dirtyFull || forceFullPaint_, minY, rows);
          if (uploaded) {
            dest = ComputeVideoDestRect(0, area.Top, W, area.H(), fw, fh);
            smooth = refine;
          }
        });
  }
  // The flag is cleared only after an upload has worked, so a paint without a usable frame leaves
  // the full copy due for the next one.
  if (uploaded) {
    forceFullPaint_ = false;
    // Only the bars around the picture are filled: the picture covers the rest
    // (a full 1920 x 1080 fill cost 1 ms of a 3 ms paint).
    fillAround(c, area, dest, clr::kVideoBg);
    presented = video_->Present(c, dest, smooth);
  }
  // Also covers a picture that was uploaded but could not be presented.
  if (!presented) {
    c.FillRect(area, clr::kVideoBg);
  }
  // Mouse events are passed to input_ with this rectangle, so it must match what is on screen, and
  // is empty while no picture is shown.
  destRect_ = presented ? dest : Rect{};
  hits_ = PaintViewerOverlay(c, st, W, H, win_->Dpi(), presented);
}

void ViewerWindow::OnSize() { win_->Invalidate(); }

void ViewerWindow::OnMouseMove(int x, int y) {
  const Scale s{win_->Dpi()};
  const ViewerState st = viewState();
  if (fullscreen_ && !input_.ButtonsHeld()) {
    // The bar appears at the top edge and goes only when the pointer is well below it. With one
    // tab at 96 dpi it shows at y 6 or less and hides past 34 + 10 = 44, so it doesn't flicker at
    // its border.
    if (!barVisible_ && y <= s(6)) {
      barVisible_ = fsBarHoverShown_ = true;
      win_->Invalidate();
    } else if (fsBarHoverShown_ && y > ChromeHeight(st, win_->Dpi()) + s(10)) {
      barVisible_ = fsBarHoverShown_ = false;
      hoverID_.clear();
      win_->Invalidate();
    }
  }
  // While a button is held the chrome is ignored, so a drag that started on the picture goes on to
  // the remote even across the bar.
  if (!input_.ButtonsHeld()) {
    const std::string id = HitTest(hits_, x, y);
    win_->SetCursor(id.empty() ? Cursor::kArrow : Cursor::kHand);
    if (id != hoverID_) {
      hoverID_ = id;
      win_->Invalidate();
    }
    // The state is read again here because the code above may have just shown or hidden the bar.
    if (!id.empty() || (barVisible_ && y < ChromeHeight(viewState(), win_->Dpi()))) {
      return;
    }
  }
  if (activeClient() != nullptr) {
    input_.MouseMove(x, y, destRect_);
  }
}

void ViewerWindow::OnMouseLeave() {
  if (!hoverID_.empty()) {
    hoverID_.clear();
    win_->Invalidate();
  }
}

void ViewerWindow::OnMouseButton(MouseButton b, bool down, int x, int y) {
  if (b == MouseButton::kLeft && down) {
    // The chrome acts on the left press and keeps it from the remote. Return at once afterwards,
    // as the click may have closed the tab.
    const std::string id = HitTest(hits_, x, y);
    if (!id.empty()) {
      HandleChromeClick(id);
      return;
    }
  }
  if (down) {
    win_->FocusSelf();
  }
  input_.MouseButton(b, down, x, y, destRect_);
}

void ViewerWindow::OnWheel(int delta) {
  if (activeClient() != nullptr) {
    // A delta that comes to 0 sends nothing.
    const int amount = InputRules::WheelAmount(delta);
    if (amount != 0) {
      SendMouseWheel(amount);
    }
  }
}

bool ViewerWindow::OnKey(const KeyEvent& k) { return input_.HandleKey(k, TabCount()); }

void ViewerWindow::OnFocus(bool gained) {
  focused_ = gained;
  // The key releases will go to another window from now on, so the keys are released here or they
  // would stay down on the remote.
  if (!gained) {
    input_.ReleaseAllPressedKeys(activeClient() != nullptr);
  }
  updateKeyboardCapture();
}

// Takes the keyboard only while the window has the focus, the session is live and the keys aren't
// paused. Call it when one of these changes.
void ViewerWindow::updateKeyboardCapture() {
  viewer::Client* c = activeClient();
  const bool live = c != nullptr && !IsFinished(c->GetStats().State);
  win_->CaptureKeyboard(focused_ && live && !input_.KeysPaused());
}

void ViewerWindow::OnCaptureLost() { input_.CaptureLost(); }

void ViewerWindow::OnTimer(int id) {
  if (id == kTimerToast) {
    // Window timers repeat until killed, and the toast needs just one shot.
    win_->KillTimer(id);
    {
      std::lock_guard lock(shared_->toastMu);
      shared_->toastText.clear();
    }
    win_->Invalidate();
  }
}

void ViewerWindow::OnMessage(UIMessage m, std::int64_t param) {
  switch (m) {
    case UIMessage::kViewerState:
      onStateMessage(static_cast<int>(param));
      break;
    case UIMessage::kViewerToast:
      // Setting the same timer id again restarts it, so a new toast gets its full 2800 ms.
      win_->SetTimer(kTimerToast, 2800);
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

void ViewerWindow::OnCloseRequest() {
  DisconnectAll();
  win_->Destroy();
}

void ViewerWindow::OnDestroyed() {
  win_->KillTimer(kTimerToast);
  if (video_) {
    video_->Release();
  }
  // The app is told last, when nothing here uses the members any more.
  app_.OnViewerDestroyed(this);
}

// InputSink: the active tab's client.
void ViewerWindow::SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) {
  if (auto* c = activeClient()) {
    (void)c->SendRawKey(down, vk, scan, ext);
  }
}
void ViewerWindow::SendMouseButton(const std::string& button, bool down, double x, double y) {
  if (auto* c = activeClient()) {
    (void)c->SendMouseButton(button, down, x, y);
  }
}
void ViewerWindow::SendMouseMove(double x, double y) {
  if (auto* c = activeClient()) {
    c->SendMouseMove(x, y);
  }
}
void ViewerWindow::SendMouseWheel(int amount) {
  if (auto* c = activeClient()) {
    (void)c->SendMouseWheel(amount);
  }
}
void ViewerWindow::SwitchTabBy(int delta) {
  const int n = TabCount();
  if (n > 0) {
    // The second modulo is for negative steps, where % gives a negative result: with three tabs,
    // from 0 by -1 gives (-1 + 3) % 3 = 2.
    SwitchTab(((activeTab_ + delta) % n + n) % n);
  }
}
// input_ must have set its flag before this call, because updateKeyboardCapture reads it back
// through KeysPaused.
void ViewerWindow::KeysPausedChanged(bool paused) {
  PostToast(paused ? "Keyboard paused (Ctrl+Alt+Pause to resume)" : "Keyboard resumed", false);
  updateKeyboardCapture();
  win_->Invalidate();
}
void ViewerWindow::SetCapture(bool on) { win_->CaptureMouse(on); }
bool ViewerWindow::IsAndroidRemote() const {
  viewer::Client* c = activeClient();
  if (c == nullptr) {
    return false;
  }
  std::string os = c->GetStats().RemoteOS;
  // The cast to unsigned char matters, since tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  std::transform(os.begin(), os.end(), os.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return os.starts_with("android");
}

}  // namespace kavo::nativeui
