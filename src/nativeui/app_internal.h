/*
 * Declares the object that owns the desktop application's windows, and the two window classes
 * themselves. Each window keeps a reference back to DesktopApp and reaches the host, the backend,
 * the options and the other window through it. System events enter through WindowEvents; the
 * viewer hands keys and mouse input to InputRules, which answers through the InputSink methods the
 * viewer implements. Other threads get in through a Mailbox, with mutexes or atomics around the
 * data they share with the UI thread.
 */
#pragma once

// The application object and its two windows. UI thread only, except where a
// member says otherwise.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nativeui/app.h"
#include "nativeui/input_rules.h"
#include "nativeui/main_view.h"
#include "nativeui/viewer_view.h"
#include "viewer/client.h"

namespace kavo::nativeui {

// Declarations are enough for the unique_ptr members below, as long as the constructor and
// destructor of DesktopApp are defined where both classes are complete.
class MainWindow;
class ViewerWindow;

class DesktopApp {
 public:
  DesktopApp(const core::Context& ctx, std::shared_ptr<agent::HostAgent> host, Backend& backend, AppOptions opts);
  ~DesktopApp();

  // Must succeed before Main() is used: on failure the main window is dropped again and Main()
  // returns null.
  core::Status Start();
  void Shutdown();

  void OpenViewerSession(const std::string& code, const std::string& pin, const std::string& preset);
  void FocusStudioConnectInput();
  void CloseViewerWindow();
  void OnViewerStateForMain(const viewer::Stats& stats);
  void OnMainDestroyed();
  void OnViewerDestroyed(ViewerWindow* w);
  bool HandleEditKey(Window* target, const KeyEvent& k);

  const core::Context& Ctx() const { return ctx_; }
  agent::HostAgent& Host() { return *host_; }
  Backend& GetBackend() { return backend_; }
  const AppOptions& Options() const { return opts_; }
  MainWindow* Main() { return main_.get(); }
  // Null while no viewer is open, and again once the viewer is closed, so the pointer should not
  // be kept across events.
  ViewerWindow* Viewer() { return viewer_.get(); }
  // Worker threads of the application, joined at shut-down.
  void Spawn(std::function<void()> fn);

 private:
  core::Context ctx_;
  std::shared_ptr<agent::HostAgent> host_;
  // Not owned. The backend must outlive this object, whose destructor also destroys the windows it
  // created.
  Backend& backend_;
  AppOptions opts_;
  // Declared before viewer_ and retired_, so it is destroyed after them: members go in reverse
  // order.
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<ViewerWindow> viewer_;
  std::vector<std::unique_ptr<ViewerWindow>> retired_;  // destroyed windows, freed after the event
  // Code and hostname of the last connection passed to the recents, joined by "|". It stops
  // repeated connected states from recording the same session again.
  std::string lastRecordedKey_;
  // Guards workers_, which Spawn extends and the destructor empties.
  std::mutex workersMu_;
  std::vector<std::thread> workers_;
};

// The events arrive on the UI thread. The window object must outlive its Win(), which reports to
// it through a plain pointer given to Backend::CreateWindow.
class MainWindow : public WindowEvents {
 public:
  explicit MainWindow(DesktopApp& app);
  ~MainWindow() override;
  core::Status Create();
  Window* Win() { return win_.get(); }
  // Returns a shared pointer so that a callback can keep posting after the window is gone; such
  // posts do nothing.
  std::shared_ptr<Mailbox> GetMailbox() { return mailbox_; }

  void SetBanner(std::string text, bool err);
  void SetRecents(std::vector<RecentEntry> r);
  void SetSettingsOpen(bool open);
  void FocusRemoteID();
  void SyncHostSnapshot();
  bool HandleEditKey(Window* target, const KeyEvent& k);
  void HandleClick(int x, int y);
  void RunUpdateCheck(bool manual);
  const MainState& State() const { return st_; }
  EditBox* Edit(EditId id);

  // WindowEvents
  void OnPaint(Canvas& c) override;
  void OnSize() override;
  void OnMouseMove(int x, int y) override;
  void OnMouseLeave() override;
  void OnMouseButton(MouseButton b, bool down, int x, int y) override;
  void OnTimer(int id) override;
  void OnMessage(UIMessage m, std::int64_t param) override;
  void OnCloseRequest() override;
  void OnDestroyed() override;
  void OnEditFocus() override;
  void OnDpiChanged(int dpi) override;

 private:
  void layoutEdits();
  void feedback(std::string text, bool err, int ms);
  void triggerCopyID();
  void triggerSetPin();
  void triggerClearPin();
  void triggerConnect();
  void triggerInstallUpdate();
  void connectToCode(const std::string& codeText, const std::string& pin);

  DesktopApp& app_;
  std::unique_ptr<Window> win_;
  std::shared_ptr<Mailbox> mailbox_;
  // Declared after win_, so the edit boxes are freed before the window when the members are
  // destroyed.
  std::unique_ptr<EditBox> editHostPin_, editRemoteID_, editRemotePin_;
  MainState st_;
  // HitTest returns the first box that contains the point, so the order decides where boxes
  // overlap.
  std::vector<HitBox> hits_;
  bool lastHasPin_ = false;
  std::string flashedPendingID_;

  std::mutex updateMu_;  // guards the update fields, written by workers
  UpdateView update_;
};

// Timers of the main window.
inline constexpr int kTimerCopied = 101;
// Ids must differ within a window, because starting a timer whose id is already running restarts
// that one.
inline constexpr int kTimerFeedback = 102;
inline constexpr int kTimerSnapshot = 103;
inline constexpr int kTimerUpdateNote = 104;
inline constexpr int kTimerToast = 301;

// InputSink is a private base, so code outside cannot send input past the rules in input_. The
// class itself still converts to InputSink, which InputRules needs as its target.
class ViewerWindow : public WindowEvents, private InputSink {
 public:
  explicit ViewerWindow(DesktopApp& app);
  ~ViewerWindow() override;
  core::Status Create(const std::string& code, const std::string& pin, const std::string& preset);
  Window* Win() { return win_.get(); }

  core::Status OpenOrSwitchTab(const std::string& code, const std::string& pin, const std::string& preset);
  void SwitchTab(int index);
  void CloseTab(int index);
  // Any thread.
  void PostToast(std::string text, bool err);
  void ToggleFullscreen();
  void HandleChromeClick(const std::string& id);
  void DisconnectAll();
  int TabCount() const { return static_cast<int>(tabs_.size()); }
  // The active tab's code and PIN (empty without tabs).
  std::pair<std::string, std::string> ActiveCodePin() const;

  // WindowEvents
  void OnPaint(Canvas& c) override;
  void OnSize() override;
  void OnMouseMove(int x, int y) override;
  void OnMouseLeave() override;
  void OnMouseButton(MouseButton b, bool down, int x, int y) override;
  void OnWheel(int delta) override;
  bool OnKey(const KeyEvent& k) override;
  void OnFocus(bool gained) override;
  void OnCaptureLost() override;
  void OnTimer(int id) override;
  void OnMessage(UIMessage m, std::int64_t param) override;
  void OnCloseRequest() override;
  void OnDestroyed() override;

 private:
  struct Tab {
    // State messages carry this id rather than a position in tabs_, since positions shift when an
    // earlier tab is removed.
    int id = 0;
    std::string code;
    std::string codeSpaced;
    std::string pin;
    std::string preset;
    viewer::State lastState = viewer::State::kConnecting;
    int lastMonitor = 0;
    std::shared_ptr<viewer::Client> client;
  };
  // What client callbacks share with the window; outlives neither.
  struct Shared {
    // Atomic so that callbacks on other threads can read which tab is active without a lock.
    std::atomic<int> activeTabID{0};
    std::shared_ptr<Mailbox> mailbox;
    std::mutex toastMu;
    // A mailbox message carries just an integer, so the text of a toast waits here for the UI
    // thread.
    std::string toastText;
    bool toastErr = false;
  };

  // Static and given Shared alone, so a callback can raise a toast without holding a pointer to
  // the window.
  static void toastVia(Shared& sh, std::string text, bool err);
  viewer::Client* activeClient() const;
  ViewerState viewState() const;
  void publishActive();
  // Publishes the active tab and brings title, banner and picture up to date.
  void afterActiveChange();
  void onStateMessage(int tabID);
  void updateTitle();
  void leaveFinishedSession();
  void updateKeyboardCapture();

  // InputSink
  void SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) override;
  void SendMouseButton(const std::string& button, bool down, double x, double y) override;
  void SendMouseMove(double x, double y) override;
  void SendMouseWheel(int amount) override;
  void SwitchTabBy(int delta) override;
  void ToggleFullscreenShortcut() override { ToggleFullscreen(); }
  void KeysPausedChanged(bool paused) override;
  void SetCapture(bool on) override;
  bool IsAndroidRemote() const override;

  DesktopApp& app_;
  std::unique_ptr<Window> win_;
  // Declared after win_, so the surface is freed before the window that made it.
  std::unique_ptr<VideoSurface> video_;
  std::shared_ptr<Shared> shared_;
  // Adding or removing a tab can move the others, so references into this vector must not be kept
  // across such calls.
  std::vector<Tab> tabs_;
  int activeTab_ = 0;
  int nextTabID_ = 0;
  bool forceFullPaint_ = true;
  bool barVisible_ = true;
  bool fullscreen_ = false;
  bool fsBarHoverShown_ = false;
  bool focused_ = false;
  std::string hoverID_;
  std::vector<HitBox> hits_;
  Rect destRect_;  // where the picture was last drawn; empty while none is shown
  // Keeps a reference to its sink, not a copy, so the sink must stay at the same address for as
  // long as this member lives.
  InputRules input_;
};

}  // namespace kavo::nativeui
