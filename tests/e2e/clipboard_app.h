#pragma once

#include <memory>
#include <string>

namespace kavo::platform::x11 {
class X11Clipboard;
}

namespace kavo::e2e {

// Another application's clipboard on the display, as text.
class ClipboardApp {
 public:
  explicit ClipboardApp(const std::string& display);
  ~ClipboardApp();
  ClipboardApp(const ClipboardApp&) = delete;
  ClipboardApp& operator=(const ClipboardApp&) = delete;
  bool ok() const;

  // Takes the clipboard with the text; false when the server refused.
  bool Copy(const std::string& text);
  // The clipboard's text; empty when there is none or it cannot be read.
  std::string Paste();

 private:
  std::unique_ptr<platform::x11::X11Clipboard> clip_;
};

}  // namespace kavo::e2e
