#include "platform/linux/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "platform/linux/x11_inc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "platform/keymap.h"

namespace kavo::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// The window is never mapped; it only serves as an address for selection traffic.
// PropertyChangeMask is needed on the requesting side, because the chunks of an INCR transfer are
// announced solely by PropertyNotify. An InputOnly window must have depth 0.
Window makeWindow(Display* d) {
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                       CWEventMask, &attrs);
}

// Latin-1 bytes equal their code points, so two UTF-8 bytes are enough for the upper half: 0xE9
// becomes 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Code points above 0xFF have no Latin-1 byte and turn into a question mark, so U+20AC is lost
// while U+00E9 becomes the byte 0xE9.
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  for (char32_t cp : Utf8Decode(s)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  return out;
}

// Reads and deletes a property; nullopt when it is missing.
struct Prop {
  Atom type = None;
  int format = 0;
  std::string data;
};
std::optional<Prop> readProperty(Display* d, Window w, Atom prop) {
  Prop p;
  long offset = 0;
  // Offset and length count 32-bit units whatever the format, so 1 << 18 units are 1 MiB.
  for (int guard = 0; guard < 4096; ++guard) {  // 4096 reads of 1 MiB at most
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* buf = nullptr;
    if (XGetWindowProperty(d, w, prop, offset, 1 << 18, False, AnyPropertyType, &type, &format, &n, &after, &buf) !=
        Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> hold(buf);
    // A missing property has type None, whereas an existing but empty one yields a Prop with empty
    // data. convertLocked needs the latter to see the end of an INCR transfer.
    if (type == None) return std::nullopt;
    p.type = type;
    p.format = format;
    // Format 32 items are longs in memory.
    const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    if (buf != nullptr) p.data.append(reinterpret_cast<const char*>(buf), n * unit);
    // Converts items to 32-bit units: 1048576 items of format 8 advance the offset by 262144.
    offset += static_cast<long>(n * static_cast<unsigned long>(format) / 32);
    if (after == 0) break;
  }
  // Deleted only after the last read. During INCR this deletion is also the signal for the owner
  // to write the next chunk.
  XDeleteProperty(d, w, prop);
  return p;
}

}  // namespace

core::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::Open(const Options& opts) {
  auto req = OpenDisplay(opts.DisplayName);
  if (!req) return req.error();
  auto srv = OpenDisplay(opts.DisplayName);
  if (!srv) return srv.error();
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(*req), std::move(*srv), opts));
}

X11Clipboard::X11Clipboard(DisplayPtr req, DisplayPtr srv, const Options& opts) : opts_(opts) {
  if (pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd_[0] = wakeFd_[1] = -1;
  attachLocked(std::move(req), std::move(srv));
}

void X11Clipboard::attachLocked(DisplayPtr req, DisplayPtr srv) {
  reqDpy_ = std::move(req);
  srvDpy_ = std::move(srv);
  auto intern = [](Display* d) {
    Atoms a{};
    a.clipboard = XInternAtom(d, "CLIPBOARD", False);
    a.targets = XInternAtom(d, "TARGETS", False);
    a.utf8 = XInternAtom(d, "UTF8_STRING", False);
    a.string = XA_STRING;
    a.text = XInternAtom(d, "TEXT", False);
    a.incr = XInternAtom(d, "INCR", False);
    a.prop = XInternAtom(d, "KAVO_CLIPBOARD", False);
    a.atom = XA_ATOM;
    return a;
  };
  reqAtoms_ = intern(reqDpy_.get());
  srvAtoms_ = intern(srvDpy_.get());
  reqWin_ = makeWindow(reqDpy_.get());
  srvWin_ = makeWindow(srvDpy_.get());
  XFlush(reqDpy_.get());
  XFlush(srvDpy_.get());
  stop_ = false;
  server_ = std::thread([this] { serveLoop(); });
}

void X11Clipboard::detachLocked() {
  stop_ = true;
  if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
  if (server_.joinable()) server_.join();
  // The wake-up is used up, so that a later serving thread does not spin on it.
  char drain[16];
  while (wakeFd_[0] >= 0 && read(wakeFd_[0], drain, sizeof drain) > 0) {
  }
  if (!DisplayLost(reqDpy_.get())) XDestroyWindow(reqDpy_.get(), reqWin_);
  if (!DisplayLost(srvDpy_.get())) XDestroyWindow(srvDpy_.get(), srvWin_);
  reqDpy_.reset();
  srvDpy_.reset();
  std::lock_guard lock(dataMu_);
  owning_ = false;
  owned_.clear();
  transfers_.clear();
}

core::Status X11Clipboard::readyLocked() {
  if (closed_) return core::Error("clipboard closed");
  // The serving thread reads the serving connection; a loss there shows in DisplayLost.
  if (ConnectionAlive(reqDpy_.get()) && !DisplayLost(srvDpy_.get())) return core::Ok();
  const auto now = std::chrono::steady_clock::now();
  auto req = reopen_.TryOpen(opts_.DisplayName, now);
  if (!req) return req.error();
  auto srv = OpenDisplay(opts_.DisplayName);
  if (!srv) {
    reopen_.Defer(now);
    return core::Error::Wrap("X connection lost", srv.error());
  }
  detachLocked();
  attachLocked(std::move(*req), std::move(*srv));
  core::LogLine("[clipboard] X display reopened");
  return core::Ok();
}

X11Clipboard::~X11Clipboard() { Close(); }

void X11Clipboard::Close() {
  std::lock_guard lock(opMu_);
  if (closed_) return;
  closed_ = true;
  detachLocked();
  for (int& fd : wakeFd_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool X11Clipboard::Owning() const {
  std::lock_guard lock(dataMu_);
  return owning_;
}

core::Status X11Clipboard::SetText(std::string_view text) {
  std::lock_guard lock(opMu_);
  if (auto st = readyLocked(); !st) return st;
  if (text.find('\0') != std::string_view::npos) return core::Error("text contains a NUL character");
  {
    std::lock_guard d(dataMu_);
    owned_ = std::string(text);
    owning_ = true;
  }
  Display* d = srvDpy_.get();
  XSetSelectionOwner(d, srvAtoms_.clipboard, srvWin_, CurrentTime);
  const Window owner = XGetSelectionOwner(d, srvAtoms_.clipboard);
  // That reply may have read the serving thread's events into the queue,
  // where its poll cannot see them.
  if (wakeFd_[1] >= 0) (void)!write(wakeFd_[1], "x", 1);
  if (owner != srvWin_) {
    std::lock_guard dl(dataMu_);
    owning_ = false;
    owned_.clear();
    if (DisplayLost(d)) return core::Error("X connection lost");
    return core::Error("XSetSelectionOwner failed: another client kept the clipboard");
  }
  return core::Ok();
}

core::Result<std::string> X11Clipboard::GetText() {
  std::lock_guard lock(opMu_);
  if (auto st = readyLocked(); !st) return st.error();
  // The server's word on the owner, not the serving thread's (possibly late) view.
  const Window owner = XGetSelectionOwner(reqDpy_.get(), reqAtoms_.clipboard);
  if (DisplayLost(reqDpy_.get())) return core::Error("X connection lost");
  {
    std::lock_guard d(dataMu_);
    if (owner == srvWin_ && owning_) return owned_;
    if (owner != srvWin_) {
      owning_ = false;
      owned_.clear();
    }
  }
  if (owner == None) return std::string();
  auto utf8 = convertLocked(reqAtoms_.utf8);
  if (!utf8 || !utf8->empty()) return utf8;
  // Some owners offer only Latin-1 text.
  auto latin = convertLocked(reqAtoms_.string);
  if (!latin) return latin;
  return latin1ToUtf8(*latin);
}

// Takes events off the queue until one matches and discards the others. Property deletions are
// skipped, since readProperty causes them itself on this window. Returns false at the deadline or
// when the connection is lost, but events already queued are examined before the deadline is
// checked.
bool X11Clipboard::waitEventLocked(int type, Window w, XEvent* out, Clock::time_point deadline) {
  Display* d = reqDpy_.get();
  for (int guard = 0; guard < 1'000'000 && !DisplayLost(d); ++guard) {
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      if (out->type == type && out->xany.window == w) {
        if (type != PropertyNotify || out->xproperty.state == PropertyNewValue) return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // Capped at 100 ms so that a lost connection is noticed well before a long deadline.
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  return false;
}

core::Result<std::string> X11Clipboard::convertLocked(Atom target) {
  Display* d = reqDpy_.get();
  // Clears what an earlier conversion that timed out may have left, so it isn't taken for the new
  // answer.
  XDeleteProperty(d, reqWin_, reqAtoms_.prop);
  XConvertSelection(d, reqAtoms_.clipboard, target, reqAtoms_.prop, reqWin_, CurrentTime);
  XFlush(d);
  XEvent ev;
  if (!waitEventLocked(SelectionNotify, reqWin_, &ev, Clock::now() + opts_.Timeout)) {
    return core::Error("clipboard owner did not answer in time");
  }
  if (ev.xselection.property == None) return std::string();  // no text on offer
  auto first = readProperty(d, reqWin_, reqAtoms_.prop);
  if (!first) return std::string();
  // Reading the INCR marker above also deleted it, which tells the owner to begin sending.
  if (first->type != reqAtoms_.incr) return first->data;
  // INCR: each deletion asks for the next chunk; an empty chunk ends it.
  std::string text;
  for (std::size_t chunks = 0; chunks < 1'000'000; ++chunks) {
    // The time limit starts afresh for each wait, so a long transfer may take far longer than
    // Timeout in total.
    if (!waitEventLocked(PropertyNotify, reqWin_, &ev, Clock::now() + opts_.Timeout)) {
      return core::Error("clipboard transfer stalled");
    }
    if (ev.xproperty.atom != reqAtoms_.prop) continue;
    auto chunk = readProperty(d, reqWin_, reqAtoms_.prop);
    if (!chunk || chunk->data.empty()) return text;
    if (text.size() + chunk->data.size() > opts_.MaxText) return core::Error("clipboard text too large");
    text += chunk->data;
  }
  return core::Error("clipboard transfer too long");
}

void X11Clipboard::serveLoop() {
  Display* d = srvDpy_.get();
  while (!stop_ && !DisplayLost(d)) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        handleRequest(ev.xselectionrequest);
      } else if (ev.type == SelectionClear) {
        std::lock_guard lock(dataMu_);
        owning_ = false;
        owned_.clear();
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        handlePropertyDelete(ev.xproperty);
      }
    }
    // Without a transfer under way the thread sleeps until the server or
    // the stop wakes it (a 100 ms tick was 10 wake-ups a second on an idle
    // host); with one, until the first deadline.
    int timeoutMs = wakeFd_[0] >= 0 ? -1 : 100;
    {
      // Requestors that stopped reading are forgotten.
      std::lock_guard lock(dataMu_);
      const auto now = Clock::now();
      std::erase_if(transfers_, [now](const auto& kv) { return kv.second.deadline < now; });
      for (const auto& kv : transfers_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kv.second.deadline - now).count() + 1;
        timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
      }
    }
    pollfd pfds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(pfds, wakeFd_[0] >= 0 ? 2 : 1, timeoutMs) > 0 && (pfds[1].revents & POLLIN) != 0) {
      char drain[16];
      while (read(wakeFd_[0], drain, sizeof drain) > 0) {
      }
    }
  }
}

void X11Clipboard::handleRequest(const XSelectionRequestEvent& req) {
  Display* d = srvDpy_.get();
  const Atoms& a = srvAtoms_;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // None means refusal, and it stays that way if we don't own the selection or the target is
  // unsupported.
  reply.property = None;
  const Atom property = req.property == None ? req.target : req.property;  // obsolete requestors

  std::string text;
  bool owning = false;
  {
    std::lock_guard lock(dataMu_);
    owning = owning_;
    // Copied so that the X calls below run without holding dataMu_.
    text = owned_;
  }
  if (owning && req.selection == a.clipboard) {
    ErrorTrap trap(d);  // the requestor may vanish at any moment
    if (req.target == a.targets) {
      const Atom list[] = {a.targets, a.utf8, a.string, a.text};
      XChangeProperty(d, req.requestor, property, a.atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 4);
      reply.property = property;
    } else if (req.target == a.utf8 || req.target == a.string || req.target == a.text) {
      // TEXT leaves the choice of encoding to the owner, so it is answered as UTF8_STRING; only
      // STRING gets Latin-1.
      Atom type = req.target == a.string ? a.string : a.utf8;
      std::string data = req.target == a.string ? utf8ToLatin1(text) : std::move(text);
      if (data.size() > opts_.IncrChunk) {
        // Must precede the property write, or the requestor's deletion of the marker could go
        // unreported and the transfer would never start.
        XSelectInput(d, req.requestor, PropertyChangeMask);
        // Format 32 data is passed to Xlib as longs, hence the type of the size.
        const long size = static_cast<long>(data.size());
        XChangeProperty(d, req.requestor, property, a.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        std::lock_guard lock(dataMu_);
        // The transfer keeps its own copy of the data, so it continues with the old text even if
        // ownership is lost or SetText replaces it.
        transfers_[{req.requestor, property}] =
            Transfer{req.requestor, property, type, std::move(data), 0, Clock::now() + opts_.Timeout * 5};
      } else {
        XChangeProperty(d, req.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      }
      reply.property = property;
    }
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
    (void)trap.Check();
    return;
  }
  XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

// Each deletion by the requestor triggers one write. With IncrChunk at 131072, a text of 300000
// bytes goes out as 131072, 131072 and 37856 bytes, and the next deletion gives n = 0. Deletions
// that belong to no transfer are ignored.
void X11Clipboard::handlePropertyDelete(const XPropertyEvent& ev) {
  Display* d = srvDpy_.get();
  std::lock_guard lock(dataMu_);
  auto it = transfers_.find({ev.window, ev.atom});
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  const std::size_t n = std::min(opts_.IncrChunk, t.data.size() - t.offset);
  ErrorTrap trap(d);
  XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(n));
  XFlush(d);
  t.offset += n;
  t.deadline = Clock::now() + opts_.Timeout * 5;
  if (n == 0) {
    // The empty chunk just written ends the transfer.
    XSelectInput(d, t.requestor, NoEventMask);
    // Comes after the last use of t, which refers into this map entry.
    transfers_.erase(it);
  }
  (void)trap.Check();
}

}  // namespace kavo::platform::x11
