// The main window's actions through the seam, with a back-end of the test's
// own (no window system) and a real host agent that is never run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "nativeui/app_internal.h"
#include "platform/fake.h"
#include "recording_canvas.h"

namespace kavo::nativeui {
namespace {

// FakeEdit refers to its window and FakeWindow keeps FakeEdit pointers, so the two focus methods
// that look into the window are defined below, once both classes are complete.
class FakeWindow;

// A box does not remember its own focus. The window holds one focus pointer for all of its boxes,
// so focusing one takes the focus from the others, as in a real window.
class FakeEdit : public EditBox {
 public:
  // text_ is read from spec_, not from the parameter, which has been moved from by then. This
  // works only while spec_ is declared before text_.
  FakeEdit(FakeWindow& w, EditSpec spec) : w_(w), spec_(std::move(spec)), text_(spec_.Text) {}
  std::string Text() const override { return text_; }
  void SetText(std::string_view t) override { text_ = t; }
  void Move(Rect r) override { rect = r; }
  void SetVisible(bool v) override { visible = v; }
  void Focus() override;
  bool HasFocus() const override;
  Rect rect;
  bool visible = true;

 private:
  FakeWindow& w_;
  EditSpec spec_;
  std::string text_;
};

// Records what is posted (from any thread); nothing is delivered.
class NullMailbox : public Mailbox {
 public:
  // The payload is dropped and true reports success. A test that wants a message handled calls
  // OnMessage itself.
  bool Post(UIMessage m, std::int64_t) override {
    std::lock_guard lock(mu_);
    posted_.push_back(m);
    return true;
  }
  // Returns a copy made under the lock, so a test can search it while client threads go on
  // posting.
  std::vector<UIMessage> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    posted_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<UIMessage> posted_;
};

class FakeWindow : public Window {
 public:
  // Inside the initialiser list the plain name spec means the moved-from parameter, so the title
  // is taken through this->spec. That member must stay declared before title.
  FakeWindow(WindowSpec spec, WindowEvents* ev) : spec(std::move(spec)), ev(ev), title(this->spec.Title) {}
  void SetTitle(std::string_view t) override { title = t; }
  void Show() override { shown = true; }
  void Activate() override { shown = true; }
  // Null means that no edit box has the focus.
  void FocusSelf() override { focus = nullptr; }
  bool HasFocus() const override { return true; }
  bool SetFullscreen(bool) override { return true; }
  void Invalidate() override {}
  int ClientWidth() const override { return spec.Outer.W(); }
  int ClientHeight() const override { return spec.Outer.H(); }
  int Dpi() const override { return 96; }
  // Timers never fire here. The map holds the last interval set for each running id, and tests
  // call OnTimer by hand to play the expiry.
  void SetTimer(int id, int ms) override { timers[id] = ms; }
  void KillTimer(int id) override { timers.erase(id); }
  void SetCursor(Cursor) override {}
  void CaptureMouse(bool) override {}
  void CaptureKeyboard(bool) override {}
  void FlashAlert() override { ++flashes; }
  // The caller owns the box and edits keeps only a raw pointer, valid as long as the caller keeps
  // the box. Creation order sets the index that the tests use.
  std::unique_ptr<EditBox> CreateEdit(const EditSpec& s) override {
    auto e = std::make_unique<FakeEdit>(*this, s);
    edits.push_back(e.get());
    return e;
  }
  std::unique_ptr<VideoSurface> CreateVideoSurface() override { return nullptr; }
  std::shared_ptr<Mailbox> GetMailbox() override { return box; }
  // The flag is set before the callback, so a repeated Destroy, even one made from inside
  // OnDestroyed, reports the end only once.
  void Destroy() override {
    if (!destroyed) {
      destroyed = true;
      ev->OnDestroyed();
    }
  }

  // Paints and clicks the centre of a hit box; false when it is not drawn.
  bool ClickHit(const std::string& id) {
    testing::RecordingCanvas c;
    // The window's own paint runs first and is saved in lastPaint. PaintMain then draws the same
    // state again only because it returns the hit boxes. The cast means that this helper works for
    // the main window alone; viewer tests call HandleChromeClick instead.
    ev->OnPaint(c);
    lastPaint = c;
    auto hits = PaintMain(c, static_cast<MainWindow*>(ev)->State(), ClientWidth(), ClientHeight(), 96);
    const HitBox* h = testing::FindHit(hits, id);
    if (h == nullptr) {
      return false;
    }
    // Only the button press is sent, so an action must start on the press. A box from 10 to 30 is
    // hit at 20.
    ev->OnMouseButton(MouseButton::kLeft, true, (h->R.Left + h->R.Right) / 2, (h->R.Top + h->R.Bottom) / 2);
    return true;
  }

  WindowSpec spec;
  WindowEvents* ev;
  std::string title;
  bool shown = false;
  bool destroyed = false;
  int flashes = 0;
  std::map<int, int> timers;
  std::vector<FakeEdit*> edits;
  FakeEdit* focus = nullptr;
  // Shared ownership lets a thread that holds the mailbox go on posting after the window is gone.
  std::shared_ptr<NullMailbox> box = std::make_shared<NullMailbox>();
  testing::RecordingCanvas lastPaint;
};

void FakeEdit::Focus() { w_.focus = this; }
bool FakeEdit::HasFocus() const { return w_.focus == this; }

class FakeBackend : public Backend {
 public:
  // Windows are listed in creation order and never removed: the main window is 0, the viewer
  // window 1, and the size counts every window created so far.
  core::Result<std::unique_ptr<Window>> CreateWindow(const WindowSpec& spec, WindowEvents* ev) override {
    auto w = std::make_unique<FakeWindow>(spec, ev);
    windows.push_back(w.get());
    return std::unique_ptr<Window>(std::move(w));
  }
  int SystemDpi() override { return 96; }
  Rect PrimaryWorkArea() override { return {0, 0, 1600, 900}; }
  // There is no event loop to call the filter, so tests call it directly. A true result means that
  // the key was used up and must not reach the focused control.
  void SetKeyFilter(std::function<bool(Window*, const KeyEvent&)> f) override { filter = std::move(f); }
  core::Status RunLoop() override { return {}; }
  void Quit() override { quit = true; }
  std::optional<std::string> OpenFileDialog(Window*, std::string_view) override { return std::nullopt; }

  std::vector<FakeWindow*> windows;
  std::function<bool(Window*, const KeyEvent&)> filter;
  bool quit = false;
};

// Load offers one fixed entry. RecordWithPin logs its arguments as "code|host|pin" and answers
// with a list of just the new entry, which makes it easy to see that the window took over the
// reply.
class CountingRecents : public RecentsSource {
 public:
  std::vector<RecentEntry> Load() override { return {{"111111", "laptop", "99"}}; }
  core::Result<std::vector<RecentEntry>> RecordWithPin(const std::string& code, const std::string& host,
                                                       const std::string& pin) override {
    records.push_back(code + "|" + host + "|" + pin);
    return std::vector<RecentEntry>{{code, host, pin}};
  }
  std::vector<std::string> records;
};

class MainWindowTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but TearDown still runs, which is why TearDown checks
  // app_ for null.
  void SetUp() override {
    agent::Config cfg;
    cfg.ServerWSURL = "ws://127.0.0.1:1/ws/host";
    cfg.Code = "135790";
    cfg.Name = "desk";
    auto a = agent::HostAgent::New(fake_.Platform(), cfg);
    ASSERT_TRUE(a);
    host_ = *a;
    AppOptions opts;
    opts.Clipboard = fake_.Clipboard;
    opts.Services = fake_.Services;
    opts.Recents = recents_;
    // Saving is only noted down, as "code|pin". The lambda captures the fixture, so the app must
    // be gone before the fixture's members are.
    opts.SaveHostConfig = [this](const std::string& code, const std::string& pin) {
      saved_.push_back(code + "|" + pin);
      return core::Status{};
    };
    opts.DisableViewerLAN = opts.DisableViewerRTC = true;
    app_ = std::make_unique<DesktopApp>(ctx_, host_, be_, opts);
    ASSERT_TRUE(app_->Start());
    // Start has created the main window by now, and it is the first one in the list.
    win_ = be_.windows.at(0);
  }
  // The app is shut down while its context is still live, then the context is cancelled, and only
  // then is the app destroyed.
  void TearDown() override {
    if (app_) {
      app_->Shutdown();
    }
    ctx_.Cancel();
    app_.reset();
  }
  MainWindow& main() { return *app_->Main(); }
  FakeEdit& edit(int i) { return *win_->edits.at(static_cast<std::size_t>(i)); }  // host PIN, remote ID, remote PIN
  KeyEvent key(std::uint16_t v, bool shift = false) {
    KeyEvent k;
    k.VK = v;
    k.Shift = shift;
    return k;
  }

  core::Context ctx_ = core::Context::WithCancel(core::Context::Background());
  platform::fake::FakePlatform fake_;
  std::shared_ptr<agent::HostAgent> host_;
  FakeBackend be_;
  std::shared_ptr<CountingRecents> recents_ = std::make_shared<CountingRecents>();
  std::vector<std::string> saved_;
  std::unique_ptr<DesktopApp> app_;
  FakeWindow* win_ = nullptr;
};

TEST_F(MainWindowTest, CreationSizeEditsAndTimers) {
  EXPECT_EQ(win_->title, "Kavo");
  // With a work area of 1600 x 900 the left edge is (1600 - 920) / 2 = 340 and the top is (900 -
  // 560) / 2 = 170.
  EXPECT_EQ(win_->spec.Outer, (Rect{340, 170, 1260, 730}));  // 920 x 560 centred
  ASSERT_EQ(win_->edits.size(), 3u);
  // The expected place comes from the layout functions themselves, so this checks that the window
  // applies them, not the exact pixels.
  EXPECT_EQ(edit(1).rect, PlaceEdits(ComputeMainLayout(920, 560, 96, false), 96).RemoteID);
  EXPECT_EQ(win_->timers.at(kTimerSnapshot), 1000);
  EXPECT_EQ(main().State().Recents.size(), 1u);
}

// The cases run in order on one host. Spaces around the PIN are trimmed but a space inside is
// refused, and 3 and 9 digits lie just outside the allowed 4 to 8. The last case clears the PIN
// that the case before it stored.
TEST_F(MainWindowTest, SavePinValidatesAndClears) {
  struct Case {
    std::string typed;
    std::string feedback;
    bool err;
    int ms;
    std::string saved;  // empty: nothing saved
  };
  const Case cases[] = {
      {"12 34", "Digits only", true, 2600, ""},        {"123", "Use 4-8 digits", true, 2600, ""},
      {"123456789", "Use 4-8 digits", true, 2600, ""}, {" 4321 ", "PIN saved", false, 2000, "135790|4321"},
      {"", "PIN cleared", false, 2000, "135790|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Emptied for each case, so that a refused PIN shows up as nothing saved instead of as the
    // previous case's record.
    saved_.clear();
    edit(0).SetText(c.typed);
    ASSERT_TRUE(win_->ClickHit("set_pin"));
    EXPECT_EQ(main().State().PinFeedback, c.feedback);
    EXPECT_EQ(main().State().PinFeedbackErr, c.err);
    EXPECT_EQ(win_->timers.at(kTimerFeedback), c.ms);
    EXPECT_EQ(saved_.empty() ? "" : saved_.back(), c.saved);
  }
  // The empty PIN of the last case has reached the agent too, not just the saved settings.
  EXPECT_FALSE(host_->GetSnapshot().HasPin);
  edit(0).SetText("4321");
  ASSERT_TRUE(win_->ClickHit("set_pin"));
  EXPECT_TRUE(host_->GetSnapshot().HasPin);
  ASSERT_TRUE(win_->ClickHit("clear_pin"));  // drawn only with a PIN
  EXPECT_FALSE(host_->GetSnapshot().HasPin);
  EXPECT_EQ(edit(0).Text(), "");
  // Plays the expiry by hand. The handler must remove the text and also kill the timer, since a
  // window timer repeats until it is killed.
  main().OnTimer(kTimerFeedback);
  EXPECT_EQ(main().State().PinFeedback, "");
  EXPECT_EQ(win_->timers.count(kTimerFeedback), 0u);
}

TEST_F(MainWindowTest, ConnectChecksTheID) {
  // Five digits are one too few. The refusal also puts the focus into the ID box, so that the user
  // can correct it at once.
  edit(1).SetText("12345");
  ASSERT_TRUE(win_->ClickHit("connect_kavo"));
  EXPECT_EQ(main().State().ViewerBanner, "Enter a 6-digit Kavo ID");
  EXPECT_TRUE(main().State().ViewerBannerErr);
  EXPECT_TRUE(edit(1).HasFocus());
  // The space is dropped before the comparison, so "135 790" equals the host's own code 135790.
  edit(1).SetText("135 790");
  ASSERT_TRUE(win_->ClickHit("connect_kavo"));
  EXPECT_EQ(main().State().ViewerBanner, "Cannot connect to this machine's own ID");
  EXPECT_EQ(be_.windows.size(), 1u) << "no viewer window for the own ID";

  // Enter in the remote PIN box connects; the viewer window opens with a tab.
  edit(1).SetText(" 654-321 ");
  // The filter decides by the focused box, so the focus has to be set before Enter is sent. The ID
  // " 654-321 " is reduced to 654321 and shown in groups as "654 321".
  edit(2).Focus();
  EXPECT_TRUE(be_.filter(win_, key(vk::kReturn)));
  EXPECT_EQ(main().State().ViewerBanner, "Connecting to 654 321...");
  ASSERT_EQ(be_.windows.size(), 2u);
  EXPECT_EQ(be_.windows[1]->title, "654 321 - Kavo");
  EXPECT_TRUE(be_.windows[1]->shown);
  EXPECT_EQ(app_->Viewer()->TabCount(), 1);
  // The same code again switches to the live tab.
  app_->OpenViewerSession("654321", "", "balanced");
  EXPECT_EQ(app_->Viewer()->TabCount(), 1);
}

// Tab walks the boxes 0, 1, 2 and back to 0, and Shift+Tab from 0 goes to 2. A key with no meaning
// for the window returns false and so stays available for typing.
TEST_F(MainWindowTest, KeysTabCycleAndEscape) {
  edit(0).Focus();
  EXPECT_TRUE(be_.filter(win_, key(vk::kTab)));
  EXPECT_TRUE(edit(1).HasFocus());
  EXPECT_TRUE(be_.filter(win_, key(vk::kTab)));
  EXPECT_TRUE(edit(2).HasFocus());
  EXPECT_TRUE(be_.filter(win_, key(vk::kTab)));
  EXPECT_TRUE(edit(0).HasFocus());
  EXPECT_TRUE(be_.filter(win_, key(vk::kTab, true)));
  EXPECT_TRUE(edit(2).HasFocus());
  EXPECT_FALSE(be_.filter(win_, key('A')));

  ASSERT_TRUE(win_->ClickHit("toggle_settings"));
  EXPECT_TRUE(main().State().SettingsOpen);
  // The edit boxes are separate controls lying over the painted area, so they must be hidden while
  // the settings view is shown.
  EXPECT_FALSE(edit(1).visible);
  EXPECT_FALSE(be_.filter(win_, key(vk::kReturn)));  // not while the settings view is open
  // The null event sink is fine because only the window's address is used. Escape closes the
  // settings whichever window the key was meant for; once they are closed, the second Escape is
  // passed on.
  FakeWindow other(WindowSpec{}, nullptr);           // a key addressed to another window
  EXPECT_TRUE(be_.filter(&other, key(vk::kEscape)));
  EXPECT_FALSE(main().State().SettingsOpen);
  EXPECT_TRUE(edit(1).visible);
  EXPECT_FALSE(be_.filter(&other, key(vk::kEscape)));
}

TEST_F(MainWindowTest, CopySettingsAndRecents) {
  ASSERT_TRUE(win_->ClickHit("copy_id"));
  // The clipboard gets the grouped form, as it is shown on screen.
  EXPECT_EQ(*fake_.Clipboard->GetText(), "135 790");
  EXPECT_TRUE(main().State().CopiedFlash);
  EXPECT_EQ(win_->timers.at(kTimerCopied), 1600);

  // ClickHit reaches only what is painted, so the settings view is opened before its buttons are
  // clicked and closed again before the recent entry is.
  ASSERT_TRUE(win_->ClickHit("toggle_settings"));
  ASSERT_TRUE(win_->ClickHit("toggle_autostart"));
  EXPECT_TRUE(fake_.Services->IsAutoStartEnabled());
  EXPECT_EQ(main().State().PinFeedback, "Starts with Windows");
  ASSERT_TRUE(win_->ClickHit("toggle_autostart"));
  // Startup messages share the text and the timer of the PIN feedback, so the newer message
  // replaces the older one. They stay for 2200 ms.
  EXPECT_EQ(main().State().PinFeedback, "Startup disabled");
  EXPECT_EQ(win_->timers.at(kTimerFeedback), 2200);
  ASSERT_TRUE(win_->ClickHit("elevate_admin"));
  // The relaunch is given the current host code, so the new process can keep the same ID.
  EXPECT_EQ(fake_.Services->Relaunches(), std::vector<std::string>{"135790"});
  ASSERT_TRUE(win_->ClickHit("close_settings"));

  // One click fills both boxes from the entry that Load returned and connects at once.
  ASSERT_TRUE(win_->ClickHit("recent_0"));
  EXPECT_EQ(edit(1).Text(), "111 111");
  EXPECT_EQ(edit(2).Text(), "99");
  EXPECT_EQ(main().State().ViewerBanner, "Connecting to 111 111...");
}

// The session's own status or error text is used where a case gives one; otherwise the state has a
// fixed sentence. When connected, an empty route reads the same as "RELAY", while another route is
// shown by its name. Only a declined or failed session counts as an error.
TEST_F(MainWindowTest, ViewerStateMirrorsIntoTheBanner) {
  struct Case {
    viewer::State s;
    std::string route, status, error;
    std::string banner;
    bool err;
  };
  const Case cases[] = {
      {viewer::State::kConnecting, "", "Connecting to relay...", "", "Connecting to relay...", false},
      {viewer::State::kWaiting, "", "", "", "Waiting for approval...", false},
      {viewer::State::kConnected, "", "", "", "Connected · laptop · 654 321 · AFR-RELAY", false},
      {viewer::State::kConnected, "RELAY", "", "", "Connected · laptop · 654 321 · AFR-RELAY", false},
      {viewer::State::kConnected, "P2P-UDP", "", "", "Connected · laptop · 654 321 · P2P-UDP", false},
      {viewer::State::kDenied, "", "", "", "Connection declined.", true},
      {viewer::State::kEnded, "", "", "", "Session ended.", false},
      {viewer::State::kError, "", "", "dial failed", "dial failed", true},
  };
  for (const auto& c : cases) {
    viewer::Stats st;
    st.State = c.s;
    st.Code = "654321";
    st.RemoteHostname = "laptop";
    st.Route = c.route;
    st.StatusText = c.status;
    st.ErrorText = c.error;
    // The state is handed in directly, so no viewer session is needed. The cases share one app,
    // which matters for the record count below.
    app_->OnViewerStateForMain(st);
    EXPECT_EQ(main().State().ViewerBanner, c.banner);
    EXPECT_EQ(main().State().ViewerBannerErr, c.err) << c.banner;
  }
  // Recorded once per code and host name.
  EXPECT_EQ(recents_->records, std::vector<std::string>{"654321|laptop|"});
  // The code is the same but the host name is new, so the pair counts as not yet recorded and a
  // second record is made.
  viewer::Stats other;
  other.State = viewer::State::kConnected;
  other.Code = "654321";
  other.RemoteHostname = "renamed";
  app_->OnViewerStateForMain(other);
  EXPECT_EQ(recents_->records.size(), 2u);
  // The list in the state is the one RecordWithPin returned, so the new name is at the front.
  EXPECT_EQ(main().State().Recents.front().Hostname, "renamed");
}

// Closing the main window closes the viewer window, destroys the main window
// and ends the event loop.
TEST_F(MainWindowTest, CloseEndsTheApplication) {
  // A session is opened first, so that closing has a second window to take down.
  app_->OpenViewerSession("654321", "", "balanced");
  ASSERT_EQ(be_.windows.size(), 2u);
  main().OnCloseRequest();
  EXPECT_TRUE(be_.windows[1]->destroyed);
  EXPECT_EQ(app_->Viewer(), nullptr);
  EXPECT_TRUE(win_->destroyed);
  // TearDown calls Shutdown after this as well, so Shutdown has to cope with an application that
  // is already closed.
  EXPECT_TRUE(be_.quit);
}

using ViewerWindowTest = MainWindowTest;

// Tabs open, switch and close in strip order; the last one closes the window.
// (The clients dial a closed port and fail: tab handling does not wait for them.)
TEST_F(ViewerWindowTest, TabsOpenSwitchAndClose) {
  // Each PIN is "p" and the code's first digit, so 333333 gets "p3" and a mix-up between tabs
  // would show. A newly opened tab becomes the active one.
  for (const char* code : {"111111", "222222", "333333"}) {
    app_->OpenViewerSession(code, std::string("p") + code[0], "balanced");
  }
  ViewerWindow& v = *app_->Viewer();
  ASSERT_EQ(be_.windows.size(), 2u) << "one viewer window for all tabs";
  FakeWindow& vw = *be_.windows[1];
  EXPECT_EQ(v.TabCount(), 3);
  EXPECT_EQ(v.ActiveCodePin().first, "333333");
  EXPECT_EQ(v.ActiveCodePin().second, "p3");
  // Indexes count from 0 in strip order, so 1 is 222222.
  v.SwitchTab(1);
  EXPECT_EQ(v.ActiveCodePin().first, "222222");
  v.SwitchTab(7);  // outside the list: ignored
  EXPECT_EQ(v.ActiveCodePin().first, "222222");
  // Closing the active middle tab activates the one that was to its right.
  v.CloseTab(1);
  EXPECT_EQ(v.TabCount(), 2);
  EXPECT_EQ(v.ActiveCodePin().first, "333333");
  // Ctrl+Tab goes round; F11 toggles full screen and neither reaches the remote.
  KeyEvent ctrlTab = key(vk::kTab);
  ctrlTab.Ctrl = true;
  // The strip is now 111111, 333333 with the last one active, so the step forward wraps round to
  // index 0.
  EXPECT_TRUE(v.OnKey(ctrlTab));
  EXPECT_EQ(v.ActiveCodePin().first, "111111");
  EXPECT_TRUE(v.OnKey(key(vk::kF11)));
  ASSERT_FALSE(vw.box->Posted().empty());  // the full-screen toast
  v.HandleChromeClick("closetab_0");
  v.HandleChromeClick("closetab_x");  // does not parse: ignored
  EXPECT_EQ(v.TabCount(), 1);
  // Drops the toast message and anything else posted so far, so that the search below sees only
  // what follows.
  vw.box->Clear();
  // Closing the last tab does not destroy the window inside the click but posts kClose. The
  // mailbox delivers nothing, so the window stays alive and v can still be used below.
  v.HandleChromeClick("disconnect");
  EXPECT_EQ(v.TabCount(), 0);
  const auto posted = vw.box->Posted();
  EXPECT_NE(std::find(posted.begin(), posted.end(), UIMessage::kClose), posted.end());
}

// A finished tab is replaced by a new one at the end of the strip, with the
// ended card's Reconnect doing the same.
TEST_F(ViewerWindowTest, FinishedTabIsReplaced) {
  app_->OpenViewerSession("111111", "", "balanced");
  app_->OpenViewerSession("222222", "", "balanced");
  ViewerWindow& v = *app_->Viewer();
  // Painting shows the active tab's state, so the first tab has to be active for its failure to be
  // seen.
  v.SwitchTab(0);
  // Both clients fail to reach 127.0.0.1:1; wait for that (bounded).
  bool failed = false;
  // At most 500 rounds with a 10 ms pause, about 5 seconds. Each round paints afresh, because the
  // failure arrives from the client at a time the test does not control.
  for (int i = 0; i < 500 && !failed; ++i) {
    testing::RecordingCanvas c;
    v.OnPaint(c);
    failed = c.Find("Connection Failed") != nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(failed) << "the client did not fail";
  // A live tab would be switched to, but this one has failed, so it is removed and a new one is
  // added. The count stays at 2.
  app_->OpenViewerSession("111111", "", "crisp");
  EXPECT_EQ(v.TabCount(), 2);
  EXPECT_EQ(v.ActiveCodePin().first, "111111");
  testing::RecordingCanvas strip;
  v.OnPaint(strip);
  ASSERT_GE(strip.texts.size(), 2u);
  // The strip now lists 222 222 first, then the new 111 111 tab.
  std::vector<std::string> labels;
  // The code may also be drawn outside the strip, so only texts in the tab font count. They are
  // recorded in drawing order, which gives the order of the tabs.
  for (const auto& t : strip.texts) {
    if (t.F == Font::kBarTab && (t.S == "111 111" || t.S == "222 222")) {
      labels.push_back(t.S);
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"222 222", "111 111"}));
}

// "+Tab" brings the main window's ID box to the front; toasts expire on
// their timer.
TEST_F(ViewerWindowTest, AddTabFocusesTheConnectBoxAndToastsExpire) {
  app_->OpenViewerSession("111111", "", "balanced");
  ViewerWindow& v = *app_->Viewer();
  FakeWindow& vw = *be_.windows[1];
  // Opened on purpose: the ID box is hidden behind the settings, so adding a tab must close them
  // before it can give the box the focus.
  ASSERT_TRUE(win_->ClickHit("toggle_settings"));
  v.HandleChromeClick("add_kavo");
  EXPECT_FALSE(main().State().SettingsOpen);
  EXPECT_TRUE(edit(1).HasFocus());

  // PostToast only posts a message, which the mailbox does not deliver, so the test calls
  // OnMessage itself. Handling it starts the 2800 ms timer.
  v.PostToast("Clipboard sent", false);
  v.OnMessage(UIMessage::kViewerToast, 0);
  EXPECT_EQ(vw.timers.at(kTimerToast), 2800);
  testing::RecordingCanvas shown;
  v.OnPaint(shown);
  EXPECT_NE(shown.Find("Clipboard sent"), nullptr);
  v.OnTimer(kTimerToast);
  EXPECT_EQ(vw.timers.count(kTimerToast), 0u);
  testing::RecordingCanvas gone;
  v.OnPaint(gone);
  EXPECT_EQ(gone.Find("Clipboard sent"), nullptr);
}

}  // namespace
}  // namespace kavo::nativeui
