/*
 * Tests X11Clipboard on a private X server against itself and against RawClient, which speaks the
 * selection protocol with bare Xlib calls and so checks what really travels between clients.
 * RawClient first reads on the test's thread; after serve() a background thread answers requests
 * on the same connection until stopServing(). The two must not overlap, because NextEvent drops
 * events of other types and one side would swallow the other's. The tests move ownership between
 * clients and check the text, the owner flag and the failures.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_common.h"
#include "x11_helpers.h"

namespace kavo::platform::x11 {
namespace {

using platform::testing::NextEvent;

// A plain second X client: reads CLIPBOARD as UTF8_STRING (small texts), or
// owns it and answers with a text, or with no text target at all.
class RawClient {
 public:
  bool open(const std::string& name) {
    auto d = OpenDisplay(name);
    if (!d) return false;
    dpy_ = std::move(*d);
    Display* x = dpy_.get();
    win_ = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x, win_, PropertyChangeMask);
    clip_ = XInternAtom(x, "CLIPBOARD", False);
    utf8_ = XInternAtom(x, "UTF8_STRING", False);
    targets_ = XInternAtom(x, "TARGETS", False);
    prop_ = XInternAtom(x, "RAW_PROP", False);
    return true;
  }
  ~RawClient() { stopServing(); }

  // Asks the owner to store the converted selection in prop_ on win_, then waits for its
  // SelectionNotify. A refusal, which arrives with property None, and a time-out both give
  // nullopt.
  std::optional<std::string> read(Atom target = None) {
    Display* x = dpy_.get();
    XConvertSelection(x, clip_, target == None ? utf8_ : target, prop_, win_, CurrentTime);
    XEvent ev;
    if (!NextEvent(x, {SelectionNotify}, &ev) || ev.xselection.property == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, win_, prop_, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    // Xlib hands out format 32 items as longs, so four atoms fill 32 bytes where long has 8, not
    // 16.
    std::string s(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : 1));
    XFree(data);
    lastType_ = type;
    return s;
  }
  Atom lastType() const { return lastType_; }
  Atom atom(const char* name) { return XInternAtom(dpy_.get(), name, False); }

  // Owns CLIPBOARD and serves text (offerText false: only TARGETS with an image type).
  void serve(std::string text, bool offerText) {
    Display* x = dpy_.get();
    XSetSelectionOwner(x, clip_, win_, CurrentTime);
    // Waits until the server has handled the ownership change, so a GetText right after serve()
    // already finds this owner.
    XSync(x, False);
    const Atom png = atom("image/png");
    stop_ = false;
    server_ = std::thread([this, x, text = std::move(text), offerText, png] {
      while (!stop_) {
        XEvent ev;
        // The 50 ms limit lets the loop look at stop_ again when no request comes, so the join is
        // short.
        if (!NextEvent(x, {SelectionRequest}, &ev, 50)) continue;
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        // The property starts as None, which tells the requestor the conversion was refused; only
        // a branch that stored data replaces it.
        XSelectionEvent reply{SelectionNotify, 0, True, x, r.requestor, r.selection, r.target, None, r.time};
        if (r.target == targets_) {
          Atom list[] = {targets_, offerText ? utf8_ : png};
          XChangeProperty(x, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list), 2);
          reply.property = r.property;
        } else if (r.target == utf8_ && offerText) {
          XChangeProperty(x, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
          reply.property = r.property;
        }
        XSendEvent(x, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(x);
      }
    });
  }
  // May be called repeatedly, or with no thread started. The destructor relies on it to join the
  // thread before dpy_ is closed. Ownership stays with win_, so later requests go unanswered.
  void stopServing() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

 private:
  DisplayPtr dpy_;
  Window win_ = 0;
  Atom clip_ = 0, utf8_ = 0, targets_ = 0, prop_ = 0, lastType_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVO_START_XVFB_INTO(xvfb_, 320, 240);
    X11Clipboard::Options o;
    o.DisplayName = xvfb_->Display();
    auto a = X11Clipboard::Open(o);
    ASSERT_TRUE(a) << a.error().Message();
    a_ = std::move(*a);
    auto b = X11Clipboard::Open(o);
    ASSERT_TRUE(b);
    b_ = std::move(*b);
    ASSERT_TRUE(raw_.open(xvfb_->Display()));
  }

  // Declared first and so destroyed last: the server outlives the clients connected to it.
  std::unique_ptr<testsupport::XvfbServer> xvfb_;
  std::unique_ptr<X11Clipboard> a_, b_;
  RawClient raw_;
};

// Mixes UTF-8 sequences of one to four bytes; the two-byte letters exist in Latin-1, the last two
// symbols do not.
const std::string kNonAscii = "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80";

TEST_F(X11ClipboardTest, RoundTripsWithAPlainClient) {
  EXPECT_EQ(*a_->GetText(), "");  // nobody owns the clipboard
  ASSERT_TRUE(a_->SetText(kNonAscii));
  // The test's thread is blocked in read(), so a_ has to answer without being called.
  EXPECT_EQ(raw_.read(), kNonAscii);
  EXPECT_EQ(raw_.lastType(), raw_.atom("UTF8_STRING"));
  auto targets = raw_.read(raw_.atom("TARGETS"));
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 4 * sizeof(long));
  EXPECT_EQ(raw_.read(XA_STRING), "gr\xFC\xDF dich ? ?");  // Latin-1 with replacements

  raw_.serve(kNonAscii, true);  // the plain client takes the clipboard over
  auto got = a_->GetText();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kNonAscii);
  // The served text equals the one a_ had set, so only this check shows that a_ noticed the loss.
  EXPECT_FALSE(a_->Owning());
  raw_.stopServing();
}

TEST_F(X11ClipboardTest, OwnerWithoutTextGivesEmptyText) {
  raw_.serve("", false);
  auto got = a_->GetText();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  raw_.stopServing();
  // An owner that never answers: the time-out ends the wait with an error.
  X11Clipboard::Options o;
  o.DisplayName = xvfb_->Display();
  o.Timeout = std::chrono::milliseconds(300);
  auto c = X11Clipboard::Open(o);
  ASSERT_TRUE(c);
  auto stalled = (*c)->GetText();  // raw_ still owns the selection but no longer serves
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().Message(), "clipboard owner did not answer in time");
}

TEST_F(X11ClipboardTest, LargeTextsBothWaysAndOwnershipChanges) {
  std::string big(300'000, 'x');
  // The repeating alphabet exposes most lost or swapped pieces, which a single repeated letter
  // would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(a_->SetText(big));
  auto got = b_->GetText();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);

  std::string big2 = big;
  // Three bytes replace three, so the length stays 300,000 and only the content tells big2 from a
  // stale big.
  big2.replace(0, 3, "\xE2\x82\xAC");
  ASSERT_TRUE(b_->SetText(big2));  // takes ownership from a_
  got = a_->GetText();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == big2);
  EXPECT_FALSE(a_->Owning());
  EXPECT_TRUE(b_->Owning());

  // The explicit length keeps the zero byte inside the string; such text must be refused.
  EXPECT_FALSE(a_->SetText(std::string("a\0b", 3)));
  a_->Close();
  a_->Close();
  EXPECT_FALSE(a_->GetText());
}

}  // namespace
}  // namespace kavo::platform::x11
