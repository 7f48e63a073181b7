#pragma once

// The CLIPBOARD selection as text. GetText converts to UTF8_STRING (INCR for
// large texts); SetText takes ownership and a thread of the clipboard serves
// requests until another client takes the selection over. A display whose
// server went away is opened again (the server may come back on the same
// name) by the next operation when the back-off allows; what this clipboard
// owned went with the old server.

#include "platform/linux/x11_inc.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/x11_common.h"
#include "platform/platform.h"

namespace kavo::platform::x11 {

class X11Clipboard : public Clipboard {
 public:
  struct Options {
    std::string DisplayName;
    std::chrono::milliseconds Timeout{2000};  // per conversion, and between INCR chunks
    std::size_t IncrChunk = 128 * 1024;       // larger texts are served incrementally
    std::size_t MaxText = 64 * 1024 * 1024;   // larger offers are cut off with an error
  };

  static core::Result<std::unique_ptr<X11Clipboard>> Open(const Options& opts);
  ~X11Clipboard() override;

  core::Result<std::string> GetText() override;
  core::Status SetText(std::string_view text) override;

  // Stops the serving thread and closes both displays; safe to call twice.
  void Close();
  // True while this clipboard owns the selection.
  bool Owning() const;

 private:
  struct Atoms {
    Atom clipboard, targets, utf8, string, text, incr, prop, atom;
  };
  struct Transfer {  // one INCR transfer to a requestor
    Window requestor;
    Atom property, type;
    std::string data;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point deadline;
  };

  X11Clipboard(DisplayPtr req, DisplayPtr srv, const Options& opts);
  // Takes both connections: windows, atoms and a serving thread of their own.
  void attachLocked(DisplayPtr req, DisplayPtr srv);
  // Stops the serving thread and closes both connections.
  void detachLocked();
  // Both connections ready for an operation: opened again when one broke and
  // the back-off allows; an error while closed or away.
  core::Status readyLocked();
  void serveLoop();
  void handleRequest(const XSelectionRequestEvent& ev);
  void handlePropertyDelete(const XPropertyEvent& ev);
  core::Result<std::string> convertLocked(Atom target);
  bool waitEventLocked(int type, Window w, XEvent* out, std::chrono::steady_clock::time_point deadline);

  Options opts_;
  std::mutex opMu_;  // one clipboard operation at a time
  DisplayPtr reqDpy_;
  Window reqWin_ = 0;
  Atoms reqAtoms_{};

  DisplayPtr srvDpy_;
  Window srvWin_ = 0;
  Atoms srvAtoms_{};
  mutable std::mutex dataMu_;  // owned text and transfers
  std::string owned_;
  bool owning_ = false;
  std::map<std::pair<Window, Atom>, Transfer> transfers_;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread server_;
  bool closed_ = false;
  ReopenSchedule reopen_;
};

}  // namespace kavo::platform::x11
